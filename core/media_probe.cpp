#include "core/media_probe.hpp"

#include <dlfcn.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <cmath>
#include <memory>
#include <string>

namespace ostrel::core {

namespace {

using json = nlohmann::ordered_json;

#define OSTREL_STR2(x) #x
#define OSTREL_STR(x) OSTREL_STR2(x)

// The library's entry points, looked up once. The build's headers give their
// types and the layout of the structures read here; the library of the same
// major version (the soname) is the one loaded.
struct Lavf {
    // Never unloaded: the library and its dependencies keep state of their
    // own (handlers run at exit, buffers their globals point to) that must
    // outlive every use, so it stays loaded for the life of the process.
    void* handle = nullptr;
    decltype(&avformat_alloc_context) alloc_context = nullptr;
    decltype(&avformat_open_input) open_input = nullptr;
    decltype(&avformat_find_stream_info) find_stream_info = nullptr;
    decltype(&avformat_close_input) close_input = nullptr;
    decltype(&av_dict_get) dict_get = nullptr;
    decltype(&av_stream_get_side_data) stream_side_data = nullptr;
    decltype(&av_display_rotation_get) rotation_get = nullptr;
    decltype(&av_log_set_level) log_set_level = nullptr;

    Lavf() {
        handle = ::dlopen("libavformat.so." OSTREL_STR(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        // The library's own dependencies (libavutil) answer through its handle.
        bool all = true;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
            all = all && fn != nullptr;
        };
        get(alloc_context, "avformat_alloc_context");
        get(open_input, "avformat_open_input");
        get(find_stream_info, "avformat_find_stream_info");
        get(close_input, "avformat_close_input");
        get(dict_get, "av_dict_get");
        get(stream_side_data, "av_stream_get_side_data");
        get(rotation_get, "av_display_rotation_get");
        get(log_set_level, "av_log_set_level");
        if (!all) {
            handle = nullptr;
            return;
        }
        // The library would write its warnings on our standard error.
        log_set_level(AV_LOG_QUIET);
    }
    bool ok() const { return handle != nullptr; }
};

const Lavf& lavf() {
    static const Lavf lib;
    return lib;
}

json tags_of(const Lavf& lib, const AVDictionary* dict) {
    json tags = json::object();
    const AVDictionaryEntry* e = nullptr;
    while ((e = lib.dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr)
        if (!tags.contains(e->key)) tags[e->key] = std::string(e->value);
    return tags;
}

const char* type_name(AVMediaType t) {
    switch (t) {
        case AVMEDIA_TYPE_VIDEO: return "video";
        case AVMEDIA_TYPE_AUDIO: return "audio";
        case AVMEDIA_TYPE_SUBTITLE: return "subtitle";
        case AVMEDIA_TYPE_DATA: return "data";
        case AVMEDIA_TYPE_ATTACHMENT: return "attachment";
        default: return "unknown";
    }
}

int stop_requested(void* flag) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(flag);
    return cancel != nullptr && cancel->load() ? 1 : 0;
}

struct ContextCloser {
    const Lavf* lib;
    void operator()(AVFormatContext* c) const { lib->close_input(&c); }
};

}  // namespace

bool media_probe_available() { return lavf().ok(); }

std::optional<json> probe_media(const std::filesystem::path& clip, const std::atomic<bool>* cancel) {
    const Lavf& lib = lavf();
    if (!lib.ok()) return std::nullopt;
    AVFormatContext* raw = lib.alloc_context();
    if (raw == nullptr) return std::nullopt;
    raw->interrupt_callback.callback = stop_requested;
    raw->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(cancel);
    // On failure the library frees the context itself.
    if (lib.open_input(&raw, clip.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    std::unique_ptr<AVFormatContext, ContextCloser> ctx(raw, ContextCloser{&lib});

    // Most containers name size and length in their header; the others need
    // a look at the first packets, as ffprobe always takes.
    bool need_more = ctx->duration == AV_NOPTS_VALUE;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters* par = ctx->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && (par->width <= 0 || par->height <= 0)) need_more = true;
    }
    if (need_more && lib.find_stream_info(ctx.get(), nullptr) < 0) return std::nullopt;
    if (cancel && cancel->load()) return std::nullopt;

    json probe = json::object();
    json streams = json::array();
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        const AVCodecParameters* par = st->codecpar;
        json s = json::object();
        s["index"] = st->index;
        s["codec_type"] = type_name(par->codec_type);
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            s["width"] = par->width;
            s["height"] = par->height;
        }
        s["disposition"] = json{{"attached_pic", (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ? 1 : 0}};
        s["tags"] = tags_of(lib, st->metadata);
        size_t size = 0;
        const uint8_t* matrix = lib.stream_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
        if (matrix != nullptr && size >= 9 * sizeof(int32_t)) {
            const double r = lib.rotation_get(reinterpret_cast<const int32_t*>(matrix));
            if (std::isfinite(r)) s["side_data_list"] = json::array({json{{"rotation", r}}});
        }
        streams.push_back(std::move(s));
    }
    probe["streams"] = std::move(streams);
    json format = json::object();
    if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0)
        format["duration"] = static_cast<double>(ctx->duration) / AV_TIME_BASE;
    format["tags"] = tags_of(lib, ctx->metadata);
    probe["format"] = std::move(format);
    return probe;
}

}  // namespace ostrel::core
