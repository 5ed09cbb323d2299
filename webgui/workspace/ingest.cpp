// Placeholder: each operation here answers a failed call until it is built.
#include <stdexcept>

#include "webgui/shell/backend.hpp"

namespace ostrel {

std::vector<fs::path> Backend::_source_videos() const {
    throw std::runtime_error("未实现");
}

std::string Backend::_sig(const fs::path&) {
    throw std::runtime_error("未实现");
}

std::string Backend::_ingest(const fs::path&, bool, bool) {
    throw std::runtime_error("未实现");
}

std::string Backend::_ingest_with(const fs::path&, const Fingerprint&, int, bool, bool) {
    throw std::runtime_error("未实现");
}

std::pair<int, double> Backend::_make_sprite(const std::string&, const fs::path&, int) {
    throw std::runtime_error("未实现");
}

std::optional<Fingerprint> Backend::_get_fp(const std::string&) {
    throw std::runtime_error("未实现");
}

}  // namespace ostrel
