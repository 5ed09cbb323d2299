#pragma once
// The table of page operations: name, the lock it runs under, and the
// function that unpacks the JSON argument list and calls the Backend.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "webgui/shell/backend.hpp"

namespace ostrel {

enum class LockKind { Backend, Account, Fullscreen, None };

struct PageOperation {
    std::string name;
    LockKind lock;
    std::function<json(Backend&, const json& args)> fn;
};

// A page call that failed without an error record of its own; the bridge
// reports its message as {"fault": message}.
struct PageFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const std::vector<PageOperation>& page_operations();

// Runs one page operation by name under its lock. Unknown names, bad
// arguments and any exception end as PageFault.
json call_operation(Backend& backend, const std::string& name, const json& args);

}  // namespace ostrel
