#pragma once
// The local HTTP server: static files of the work folder with byte ranges,
// and the page bridge (POST /api/call/OP, GET /api/events).
#include <filesystem>
#include <string>

namespace ostrel {

class Backend;

class MediaServer {
public:
    virtual ~MediaServer() = default;
    virtual int port() const = 0;
};

}  // namespace ostrel
