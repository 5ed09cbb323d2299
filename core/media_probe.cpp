/*
 * Loads libavformat at run time and uses it to turn a clip's container header into JSON, and
 * builds the input arguments for command-line runs from that result. A probe opens the clip as a
 * regular file, hands its descriptor to the demuxer through custom read and seek callbacks, then
 * copies stream and format facts out of the library's context. The function table is shared by the
 * whole process and must have loaded completely before anything else here calls through it. The
 * input object has to outlive the demuxer context, because that context reads through it. An
 * optional cancel flag is looked at by the callbacks and again before the result is built.
 */
#include "core/media_probe.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <cerrno>
#include <system_error>
#include <cmath>
#include <memory>
#include <string>

#include "core/errors.hpp"
#include "core/unique_fd.hpp"

namespace ostrel::core {

namespace {

using json = nlohmann::ordered_json;

// Two levels are needed: the outer macro expands its argument first, so the version macro's number
// is turned into text and not the macro's own name.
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
    // decltype does not evaluate its operand, so these members take the exact function types from
    // the headers without making the program link against the library.
    decltype(&avformat_alloc_context) alloc_context = nullptr;
    decltype(&avformat_open_input) open_input = nullptr;
    decltype(&avformat_find_stream_info) find_stream_info = nullptr;
    decltype(&avformat_close_input) close_input = nullptr;
    decltype(&av_dict_get) dict_get = nullptr;
    decltype(&av_stream_get_side_data) stream_side_data = nullptr;
    decltype(&av_display_rotation_get) rotation_get = nullptr;
    decltype(&av_log_set_level) log_set_level = nullptr;
    decltype(&avio_alloc_context) avio_alloc = nullptr;
    decltype(&avio_context_free) avio_free = nullptr;
    decltype(&av_malloc) malloc = nullptr;
    decltype(&av_free) free = nullptr;

    Lavf() {
        handle = ::dlopen("libavformat.so." OSTREL_STR(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        // The library's own dependencies (libavutil) answer through its handle.
        bool all = true;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
            // One missing symbol keeps this false for good, whatever later lookups find.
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
        get(avio_alloc, "avio_alloc_context");
        get(avio_free, "avio_context_free");
        get(malloc, "av_malloc");
        get(free, "av_free");
        // A null handle is what ok() reports as failure, so a partly filled table is never called
        // through.
        if (!all) {
            handle = nullptr;
            return;
        }
        // The library would write its warnings on our standard error.
        log_set_level(AV_LOG_QUIET);
    }
    bool ok() const { return handle != nullptr; }
};

// The function-local static is built on the first call, and the language makes concurrent first
// callers wait for that one construction.
const Lavf& lavf() {
    static const Lavf lib;
    return lib;
}

// Walks the dictionary by passing the previous entry back in until null comes out. When a key
// occurs twice, the first value is kept.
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

// Polled by the library during blocking work; a non-zero answer makes it give up. The flag may be
// null, which means the probe cannot be cancelled.
int stop_requested(void* flag) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(flag);
    return cancel != nullptr && cancel->load() ? 1 : 0;
}

struct ContextCloser {
    const Lavf* lib;
    // The library wants the address of the pointer so that it can null it; here that is only the
    // deleter's local copy.
    void operator()(AVFormatContext* c) const { lib->close_input(&c); }
};

// The clip as the demuxers see it: one regular file, opened here and read
// through its descriptor only; every nested open (a playlist's entries, an
// address) is refused, so nothing can make the reading wait on a pipe or
// read another file.
class ClipInput {
public:
    ClipInput(const Lavf& lib, const std::atomic<bool>* cancel) : lib_(lib), cancel_(cancel) {}
    // Not copyable: the I/O context stores this object's address for its callbacks, and two copies
    // would free the same context.
    ClipInput(const ClipInput&) = delete;
    ClipInput& operator=(const ClipInput&) = delete;
    ~ClipInput() {
        if (pb_ != nullptr) {
            // The buffer is freed through the context and not through the pointer first allocated,
            // since the library may have replaced it meanwhile. Freeing the context does not free
            // the buffer, so it has to go first.
            lib_.free(pb_->buffer);
            pb_->buffer = nullptr;
            lib_.avio_free(&pb_);
        }
    }

    bool open(const std::filesystem::path& clip) {
        fd_ = open_regular_file(clip);
        if (!fd_) return false;
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return false;
        size_ = st.st_size;
        constexpr int BUFFER = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(lib_.malloc(BUFFER));
        if (buffer == nullptr) return false;
        // The zero and the null write callback make the context read-only; `this` comes back as
        // the first argument of read and seek.
        pb_ = lib_.avio_alloc(buffer, BUFFER, 0, this, &ClipInput::read, nullptr, &ClipInput::seek);
        // Without a context nothing has taken over the buffer, so it is released here.
        if (pb_ == nullptr) lib_.free(buffer);
        return pb_ != nullptr;
    }

    // Must run before the input is opened. The custom I/O flag tells the library that `pb` belongs
    // to the caller, so closing the format context leaves it for this class's destructor.
    void attach(AVFormatContext* ctx) {
        ctx->pb = pb_;
        ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        ctx->io_open = &ClipInput::refuse;
    }

private:
    static int read(void* self, uint8_t* buf, int size) {
        auto* in = static_cast<ClipInput*>(self);
        if (in->cancel_ && in->cancel_->load()) return AVERROR_EXIT;
        for (;;) {
            const ssize_t r = ::read(in->fd_.get(), buf, static_cast<size_t>(size));
            if (r > 0) return static_cast<int>(r);
            // A plain 0 from read() means end of file, which the library expects as its own error
            // code.
            if (r == 0) return AVERROR_EOF;
            if (errno != EINTR) return AVERROR(errno);
        }
    }
    static int64_t seek(void* self, int64_t offset, int whence) {
        auto* in = static_cast<ClipInput*>(self);
        // This is a question about the length, not a move: the size noted at opening is returned
        // and the position stays put.
        if (whence == AVSEEK_SIZE) return in->size_;
        // The force bit is a library hint that lseek does not know, so it is masked out of
        // `whence`.
        const off_t at = ::lseek(in->fd_.get(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
    }
    static int refuse(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

    const Lavf& lib_;
    const std::atomic<bool>* cancel_;
    UniqueFd fd_;
    int64_t size_ = 0;
    AVIOContext* pb_ = nullptr;
};

}  // namespace

UniqueFd open_regular_file(const std::filesystem::path& path) {
    // Non-blocking mode lets the open of a pipe without a writer return at once. The type is then
    // checked on the descriptor itself, so the path cannot be swapped between check and use, and
    // the mode is cleared again for a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool media_probe_available() { return lavf().ok(); }

std::optional<json> probe_media(const std::filesystem::path& clip, const std::atomic<bool>* cancel) {
    const Lavf& lib = lavf();
    if (!lib.ok()) return std::nullopt;
    ClipInput input(lib, cancel);  // outlives the context that reads through it
    if (!input.open(clip)) return std::nullopt;
    // The context is allocated here, not by the open call, so that the cancel callback and the
    // custom input are in place before the first byte is read.
    AVFormatContext* raw = lib.alloc_context();
    if (raw == nullptr) return std::nullopt;
    raw->interrupt_callback.callback = stop_requested;
    raw->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(cancel);
    input.attach(raw);
    // On failure the library frees the context itself.
    if (lib.open_input(&raw, clip.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    // Declared after `input`, so it is destroyed first and the context is closed while its I/O
    // context still exists.
    std::unique_ptr<AVFormatContext, ContextCloser> ctx(raw, ContextCloser{&lib});

    // Most containers name size and length in their header; the others need
    // a look at the first packets, as ffprobe always takes.
    bool need_more = ctx->duration == AV_NOPTS_VALUE;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters* par = ctx->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && (par->width <= 0 || par->height <= 0)) need_more = true;
    }
    if (need_more && lib.find_stream_info(ctx.get(), nullptr) < 0) return std::nullopt;
    // A cancel may arrive without any library call having failed, so the flag is checked once more
    // before facts from a cut-short read are given out.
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
        // A display matrix is nine 32-bit integers, 36 bytes; shorter side data is ignored so that
        // the rotation call cannot read past its end.
        if (matrix != nullptr && size >= 9 * sizeof(int32_t)) {
            const double r = lib.rotation_get(reinterpret_cast<const int32_t*>(matrix));
            // The rotation is NaN for a matrix that cannot be inverted, and JSON has no such
            // number, so the entry is left out.
            if (std::isfinite(r)) s["side_data_list"] = json::array({json{{"rotation", r}}});
        }
        streams.push_back(std::move(s));
    }
    probe["streams"] = std::move(streams);
    json format = json::object();
    // The demuxer's names, as ffprobe writes them ("mov,mp4,m4a,3gp,3g2,mj2").
    if (ctx->iformat != nullptr && ctx->iformat->name != nullptr) format["format_name"] = std::string(ctx->iformat->name);
    // The library counts in units of 1/AV_TIME_BASE second, that is microseconds: 12,500,000
    // becomes 12.5. An unknown or non-positive length leaves the key out.
    if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0)
        format["duration"] = static_cast<double>(ctx->duration) / AV_TIME_BASE;
    format["tags"] = tags_of(lib, ctx->metadata);
    probe["format"] = std::move(format);
    return probe;
}

std::vector<std::string> tool_input(const std::filesystem::path& clip, const std::atomic<bool>* cancel) {
    if (!open_regular_file(clip)) {
        std::error_code ec;
        throw RuntimeError(std::filesystem::exists(clip, ec) ? CLIP_NOT_A_FILE : CLIP_CANNOT_OPEN);
    }
    std::vector<std::string> args = {"-protocol_whitelist", "file"};
    if (media_probe_available()) {
        const auto probe = probe_media(clip, cancel);
        if (!probe) throw RuntimeError(CLIP_NOT_VIDEO);
        const std::string names = probe->value("format", json::object()).value("format_name", std::string());
        // Only the first of the demuxer's aliases is passed on: "mov,mp4,m4a" gives "mov". A name
        // without a comma is kept whole, because substr then runs to the end.
        if (!names.empty()) args.insert(args.end(), {"-f", names.substr(0, names.find(','))});
    }
    // Input options apply to the next "-i", so the clip comes last. The "file:" prefix keeps a
    // name with a colon or a leading dash from being read as a protocol or an option.
    args.insert(args.end(), {"-i", "file:" + clip.string()});
    return args;
}

}  // namespace ostrel::core
