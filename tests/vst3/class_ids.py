#!/usr/bin/env python3
"""Prints the audio effect classes of a VST3 bundle, one "CLASS_ID<TAB>NAME" line each, read from the
module's factory through the VST3 C entry points (for shell tests that load plug-ins by class ID).

    class_ids.py BUNDLE.vst3
"""
import ctypes
import glob
import os
import sys


class ClassInfo(ctypes.Structure):
    _fields_ = [("cid", ctypes.c_uint8 * 16), ("cardinality", ctypes.c_int32),
                ("category", ctypes.c_char * 32), ("name", ctypes.c_char * 64)]


def main(bundle):
    module = glob.glob(os.path.join(bundle, "Contents", os.uname().machine + "-linux", "*.so"))[0]
    lib = ctypes.CDLL(module)
    lib.ModuleEntry.argtypes = [ctypes.c_void_p]
    lib.ModuleEntry.restype = ctypes.c_bool
    if not lib.ModuleEntry(None):
        sys.exit("ModuleEntry failed")
    lib.GetPluginFactory.restype = ctypes.c_void_p
    factory = lib.GetPluginFactory()
    # IPluginFactory's table: query_interface, add_ref, release, get_factory_info, count_classes,
    # get_class_info, create_instance.
    table = ctypes.cast(factory, ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p)))[0]
    count = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p)(table[4])(factory)
    class_info = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32,
                                  ctypes.POINTER(ClassInfo))(table[5])
    for i in range(count):
        info = ClassInfo()
        class_info(factory, i, ctypes.byref(info))
        if info.category == b"Audio Module Class":
            print(bytes(info.cid).hex().upper() + "\t" + info.name.decode())
    table_release = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p)(table[2])
    table_release(factory)


if __name__ == "__main__":
    main(sys.argv[1])
