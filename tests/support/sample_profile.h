// A complete stream profile for tests of the configuration store.
#pragma once

#include <string>

#include "core/profiles.h"

namespace velmora::testing {

inline StreamProfile sample_profile(std::string name, std::string password = "pw") {
    StreamProfile p;
    p.name = std::move(name);
    p.protocol = "icecast2";
    p.server_url = "http://radio.example:8000";
    p.mount = "/live";
    p.source_password = std::move(password);
    p.bitrate = 128;
    p.station_name = "Station";
    p.genre = "Jazz";
    return p;
}

}  // namespace velmora::testing
