// The host bridge's flat interface: plain functions and plain types only. A plug-in is an opaque
// BridgeInstance pointer; a failing function answers 1 (or null) and leaves a text for
// vel_vst3_last_error on the calling thread.
//
// Threads: vel_vst3_process runs on the audio thread. Every other call on an instance (load,
// state, editor, unload) belongs on one thread, the editor thread, which also calls
// vel_vst3_global_init once and then vel_vst3_run_editor_loop over and over.
#pragma once

#include <stdint.h>

struct BridgeInstance;

extern "C" {

// Loads one class (32 hexadecimal digits, bytes in written order) of a bundle folder or a module
// file and sets it up as an active, processing stereo 32-bit effect.
BridgeInstance* vel_vst3_load(const char* bundle_path, const char* cid_hex, double sample_rate,
                              const char* name);
// Tears the plug-in down and frees the instance (null: nothing).
void vel_vst3_unload(BridgeInstance* instance);

// Processes num_samples frames (0 up to 1024) of left and right in place.
int32_t vel_vst3_process(BridgeInstance* instance, float* left, float* right, int32_t num_samples);

// The component state as a new block the caller gives back with vel_vst3_free_state.
int32_t vel_vst3_get_state(BridgeInstance* instance, uint8_t** data, uint64_t* size);
void vel_vst3_free_state(uint8_t* data);
// Restores the component state (and hands it to the controller); the bytes are read in place.
int32_t vel_vst3_set_state(BridgeInstance* instance, const uint8_t* data, uint64_t size);

// Opens the plug-in's editor in a top-level window of its own (0 also when open already).
int32_t vel_vst3_open_editor(BridgeInstance* instance);
void vel_vst3_close_editor(BridgeInstance* instance);
int32_t vel_vst3_is_editor_open(BridgeInstance* instance);

double vel_vst3_get_sample_rate(BridgeInstance* instance);

// The calling thread's last failure text; never null, empty when nothing failed on this thread.
const char* vel_vst3_last_error(void);

// Sets the calling thread up for editor windows (its X display connection).
int32_t vel_vst3_global_init(void);
void vel_vst3_global_uninit(void);

// One pass of the editor thread's event loop: serves the X events of the editor windows and the
// descriptors and timers the editors registered, waiting up to max_wait_ms for any of them or for
// wake_fd (-1: none) to become readable. wake_fd itself is left for the caller to read. With no editor
// open and a wake_fd given it waits for wake_fd alone, however long that takes.
void vel_vst3_run_editor_loop(int32_t max_wait_ms, int32_t wake_fd);
}
