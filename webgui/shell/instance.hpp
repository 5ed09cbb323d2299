#pragma once
// One running application per data folder: the first instance listens on a
// small owner-only local socket; `ostrel FOLDER` started while it runs hands
// the folder to it instead of starting a second server. One implementation
// file per platform (instance_linux.cpp: a Unix socket in the runtime folder).
//
// The exchange is one line each way: the caller sends {"open": ABSOLUTE_PATH}
// and gets back {"ok": true} or an error record {"error": MESSAGE}. Only a
// peer running as the same user is answered.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "webgui/shell/json.hpp"

namespace ostrel::instance {

namespace fs = std::filesystem;

// Where the instance using the data folder `app_support` listens:
// $XDG_RUNTIME_DIR/ostrel/ (else an owner-only "ostrel-UID" folder in the
// temporary area), "instance-HASH.sock" with HASH taken from the data
// folder, so instances with other data folders never meet.
fs::path socket_path(const fs::path& app_support);

// Hands `folder` to the instance listening at `socket`. Nothing when none
// listens there (no socket, or a stale one); otherwise its answer.
// Throws std::runtime_error when the instance is there but does not answer.
std::optional<json> hand_over(const fs::path& socket, const fs::path& folder);

// Answers hand-overs on a thread of its own until destroyed; then the socket
// file is removed.
class Listener {
public:
    // Called on the listener's thread with each folder handed over; its
    // result is the answer sent back.
    using Handler = std::function<json(const fs::path& folder)>;

    // Listens at `socket`. Nothing when another instance already owns it.
    // Throws std::runtime_error when the socket cannot be made.
    static std::unique_ptr<Listener> start(const fs::path& socket, Handler handler);

    virtual ~Listener() = default;

protected:
    Listener() = default;
};

}  // namespace ostrel::instance
