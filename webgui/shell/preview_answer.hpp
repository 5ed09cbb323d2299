#pragma once
// The answer to "previews/NAME": a preview copy the open project has made
// (Backend::preview_file), with byte ranges; 404 for anything else. The
// file is found from the backend's own list, never from the request's path.
#include "webgui/shell/file_answers.hpp"
#include "webgui/shell/http_rules.hpp"

namespace ostrel {

class Backend;

inline constexpr const char* PREVIEW_FOLDER = "previews";

media::Answer preview_answer(const Backend* backend, const http::TranslatedPath& tp, media::FileRequest req);

}  // namespace ostrel
