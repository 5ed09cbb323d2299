#include "webgui/shell/preview_answer.hpp"

#include <string>

#include "webgui/shell/backend.hpp"

namespace ostrel {

media::Answer preview_answer(const Backend* backend, const http::TranslatedPath& tp, media::FileRequest req) {
    if (backend == nullptr || tp.unusable || tp.trailing_slash || tp.parts.size() != 2)
        return media::error_answer(404, "File not found", req.head_only);
    const auto file = backend->preview_file(tp.parts[1]);
    if (!file) return media::error_answer(404, "File not found", req.head_only);
    // The known file under its own folder: the name is one the list holds.
    std::string target = "/";  // built step by step: GCC 12 warns falsely on "/" + string
    target += file->filename().string();
    req.target = target;
    return media::file_answer(file->parent_path(), req);
}

}  // namespace ostrel
