#pragma once
// The local HTTP server on the loopback interface: the work folder's files
// (page assets, cover thumbnails, sprite sheets, clips) with byte ranges,
// and the page bridge (POST /api/call/OP, GET /api/events).
//
// Every answer is HTTP/1.0 and ends its connection. Connections are served
// concurrently by a small pool of threads, so a long clip body never holds
// up the page, a sprite or a bridge call. The server writes no log.
//
// What is served: the page's own files from the served folder (never
// through a link out of it) and, under the media routes, only what the
// open project knows (media_gate.hpp).
//
// Who may ask: every request names this server in its Host; bridge requests
// carry the token; their answers set a session cookie (HttpOnly,
// SameSite=Strict), which everything but the page's own assets requires.
// Only bridge calls have a body that is read; open connections are capped
// and a connection that sends no request head soon is closed.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webgui/shell/json.hpp"
#include "webgui/shell/media_gate.hpp"

namespace ostrel {

class Backend;

struct ServerOptions {
    std::filesystem::path root;          // the served folder; its links are followed
    std::string host = "127.0.0.1";      // address to listen on
    int port = 0;                        // 0: the system picks
    int threads = 4;                     // serving threads
    std::size_t body_limit = 16u << 20;  // largest bridge call body (413 beyond)
    std::size_t max_connections = 64;    // more are closed at once
    std::chrono::milliseconds header_timeout{10000};  // for the request head to arrive
    std::vector<std::string> public_names;  // top-level names of the page's own assets
    std::vector<std::string> hidden_names;  // top-level names never served
    // What the open project lets the page load under the media routes
    // (media_gate.hpp); without it those routes serve nothing.
    std::function<std::shared_ptr<const media::MediaIndex>()> media;
};

class MediaServer {
public:
    // Listens before it returns (connections wait in the queue until
    // `start`). `backend` answers the bridge's calls; without one, only files
    // are served. Throws std::runtime_error when it cannot listen.
    MediaServer(ServerOptions opts, Backend* backend);
    // Stops accepting, ends the event streams, waits for running page calls,
    // then stops the serving threads.
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    int port() const;

    // Starts the serving threads; they run until the server goes.
    void start();

    // Sends one progress event to every connected event stream; never waits
    // for a client.
    void publish(const json& event);

    struct Impl;  // opaque: the connections of media_server.cpp reach it

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel
