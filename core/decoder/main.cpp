// ostrel-decode: the frame decoder of the analysis. It stays up and decodes
// clip after clip as its caller asks (see core/decode_protocol.hpp), so a
// batch of short clips does not pay for starting a program and loading its
// libraries once per clip, while a clip that upsets a decoder still takes
// down only this process, never the application.
//
// Each clip is decoded once; the frames go through the caller's filter
// chain (sampling rate, scaling, RGB) and come back raw, and an extra
// chain (the sprite sheet) rides on the same decode and is written as a
// JPEG. Timestamps, rotation, the graph's scaling flags and the end of the
// stream are handled as the ffmpeg command line handles them, so the frames
// are those its run of the same chains gives.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/decode_protocol.hpp"

namespace {

namespace proto = ostrel::core::decode_protocol;

struct FormatClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct GraphFree {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct InOutFree {
    void operator()(AVFilterInOut* p) const { avfilter_inout_free(&p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// The caller is gone or has stopped listening: nothing is left to do.
[[noreturn]] void quit() { std::_Exit(0); }

bool read_exact(void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t r = ::read(0, p, size);
        if (r > 0) {
            p += r;
            size -= size_t(r);
        } else if (r == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool write_fd(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t w = ::write(fd, p, size);
        if (w > 0) {
            p += w;
            size -= size_t(w);
        } else if (w < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

void write_all(const void* data, size_t size) {
    if (!write_fd(1, data, size)) quit();
}

struct Request {
    std::array<std::string, proto::FIELD_COUNT> field;
    const std::string& operator[](proto::Field f) const { return field[f]; }
};

constexpr int IDLE_MS = 30000;

// False at the end of the input or after a long wait; a request that cannot be parsed ends the
// process (the caller sees it end and starts another).
bool read_request(Request& req) {
    // A decoder left idle for a while goes; its caller starts another when
    // it needs one.
    pollfd in{0, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&in, 1, IDLE_MS)) < 0 && errno == EINTR) {
    }
    if (ready == 0) return false;
    std::uint32_t count = 0;
    if (!read_exact(&count, sizeof count)) return false;
    if (count != proto::FIELD_COUNT) quit();
    for (auto& f : req.field) {
        std::uint32_t len = 0;
        if (!read_exact(&len, sizeof len) || len > proto::MAX_FIELD) quit();
        f.resize(len);
        if (len > 0 && !read_exact(f.data(), len)) quit();
    }
    return true;
}

// The clip as the demuxers see it: one regular file, opened here and read
// through its descriptor only. No demuxer may open anything else (a
// playlist naming a pipe would wait for ever, one naming a file or an
// address elsewhere would read it): every nested open is refused.
class ClipInput {
public:
    ClipInput() = default;
    ClipInput(const ClipInput&) = delete;
    ClipInput& operator=(const ClipInput&) = delete;
    ~ClipInput() {
        if (pb_ != nullptr) {
            av_freep(&pb_->buffer);
            avio_context_free(&pb_);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // OK, or why `path` cannot be read as a clip.
    proto::Status open(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) return proto::CANNOT_OPEN;
        if (!S_ISREG(st.st_mode)) return proto::NOT_A_FILE;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        size_ = st.st_size;
        constexpr int BUFFER = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(BUFFER));
        if (buffer == nullptr) return proto::CANNOT_OPEN;
        pb_ = avio_alloc_context(buffer, BUFFER, 0, this, &ClipInput::read, nullptr, &ClipInput::seek);
        if (pb_ == nullptr) av_free(buffer);
        return pb_ != nullptr ? proto::OK : proto::CANNOT_OPEN;
    }

    // Lets `ctx` read the clip through this input and nothing else.
    void attach(AVFormatContext* ctx) {
        ctx->pb = pb_;
        ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        ctx->io_open = &ClipInput::refuse;
    }

private:
    static int read(void* self, uint8_t* buf, int size) {
        auto* in = static_cast<ClipInput*>(self);
        for (;;) {
            const ssize_t r = ::read(in->fd_, buf, size_t(size));
            if (r > 0) return int(r);
            if (r == 0) return AVERROR_EOF;
            if (errno != EINTR) return AVERROR(errno);
        }
    }
    static int64_t seek(void* self, int64_t offset, int whence) {
        auto* in = static_cast<ClipInput*>(self);
        if (whence == AVSEEK_SIZE) return in->size_;
        const off_t at = ::lseek(in->fd_, off_t(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : int64_t(at);
    }
    static int refuse(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

    int fd_ = -1;
    int64_t size_ = 0;
    AVIOContext* pb_ = nullptr;
};

// A still picture: the demuxers of single images read it.
bool picture_format(const AVInputFormat* f) {
    const std::string name = f != nullptr && f->name != nullptr ? f->name : "";
    return name == "image2" || (name.size() > 5 && name.compare(name.size() - 5, 5, "_pipe") == 0);
}

// Rotation the command line applies (its autorotate), as filters before
// the caller's chain.
std::string rotation_filters(const AVStream* st) {
    size_t size = 0;
    const auto* m = reinterpret_cast<const int32_t*>(av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size));
    if (m == nullptr || size < 9 * sizeof(int32_t)) return "";
    double theta = -std::round(av_display_rotation_get(m));
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    if (std::fabs(theta - 90) < 1.0) return m[3] > 0 ? "transpose=cclock_flip" : "transpose=clock";
    if (std::fabs(theta - 180) < 1.0) {
        std::string f;
        if (m[0] < 0) f = "hflip";
        if (m[4] < 0) f += f.empty() ? "vflip" : ",vflip";
        return f;
    }
    if (std::fabs(theta - 270) < 1.0) return m[3] < 0 ? "transpose=clock_flip" : "transpose=cclock";
    if (std::fabs(theta) > 1.0) return "rotate=" + std::to_string(theta) + "*PI/180";
    return m[4] < 0 ? "vflip" : "";
}

// The video stream the command line would take: the largest picture, a
// default stream before others; cover pictures do not count.
int pick_video_stream(const AVFormatContext* ctx) {
    int best = -1;
    long long best_score = -1;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
        const long long score = (long long)st->codecpar->width * st->codecpar->height +
                                ((st->disposition & AV_DISPOSITION_DEFAULT) ? 5000000LL : 0);
        if (score > best_score) best = int(i), best_score = score;
    }
    return best;
}

bool write_jpeg(const AVFrame* pic, int qscale, const std::string& file) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) return false;
    std::unique_ptr<AVCodecContext, CodecFree> enc(avcodec_alloc_context3(codec));
    if (!enc) return false;
    enc->width = pic->width;
    enc->height = pic->height;
    enc->pix_fmt = AVPixelFormat(pic->format);
    enc->sample_aspect_ratio = pic->sample_aspect_ratio;
    enc->color_range = pic->color_range;
    enc->time_base = AVRational{1, 25};
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = FF_QP2LAMBDA * qscale;
    if (avcodec_open2(enc.get(), codec, nullptr) < 0) return false;
    FramePtr f(av_frame_clone(pic));
    if (!f) return false;
    f->quality = enc->global_quality;
    f->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(enc.get(), f.get()) < 0 || avcodec_send_frame(enc.get(), nullptr) < 0) return false;
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    if (!pkt || avcodec_receive_packet(enc.get(), pkt.get()) < 0) return false;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = write_fd(fd, pkt->data, size_t(pkt->size));
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlink(file.c_str());
    return ok;
}

// One clip: decoding, the filter graph fed frame by frame, the answers.
class Clip {
public:
    explicit Clip(const Request& req) : req_(req) {}

    proto::Status run() {
        if (const proto::Status opened = input_.open(req_[proto::INPUT]); opened != proto::OK) return opened;
        AVFormatContext* raw = avformat_alloc_context();
        if (raw == nullptr) return proto::CANNOT_OPEN;
        input_.attach(raw);
        // On failure the context is freed (the input is not).
        if (const int e = avformat_open_input(&raw, req_[proto::INPUT].c_str(), nullptr, nullptr); e < 0)
            return e == AVERROR_INVALIDDATA ? proto::NOT_VIDEO : proto::CANNOT_OPEN;
        fmt_.reset(raw);
        if (picture_format(fmt_->iformat)) return proto::PICTURE;
        // Like the command line, a clip whose streams cannot all be
        // understood goes on with what was found, if anything was.
        if (avformat_find_stream_info(fmt_.get(), nullptr) < 0 && fmt_->nb_streams == 0) return proto::NOT_VIDEO;
        stream_ = pick_video_stream(fmt_.get());
        if (stream_ < 0) return proto::NO_PICTURE;
        for (unsigned i = 0; i < fmt_->nb_streams; ++i)
            if (int(i) != stream_) fmt_->streams[i]->discard = AVDISCARD_ALL;
        st_ = fmt_->streams[stream_];

        const AVCodec* codec = avcodec_find_decoder(st_->codecpar->codec_id);
        if (codec == nullptr) return proto::CANNOT_OPEN;
        dec_.reset(avcodec_alloc_context3(codec));
        if (!dec_ || avcodec_parameters_to_context(dec_.get(), st_->codecpar) < 0) return proto::CANNOT_OPEN;
        dec_->pkt_timebase = st_->time_base;
        dec_->thread_count = std::atoi(req_[proto::THREADS].c_str());
        if (avcodec_open2(dec_.get(), codec, nullptr) < 0) return proto::CANNOT_OPEN;
        // The command line starts the clip's time at zero.
        if (fmt_->start_time != AV_NOPTS_VALUE)
            offset_ = av_rescale_q(fmt_->start_time, AVRational{1, AV_TIME_BASE}, st_->time_base);
        rate_ = av_guess_frame_rate(fmt_.get(), st_, nullptr);

        std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!pkt || !frame_) return proto::CANNOT_OPEN;
        // A read error ends the clip as its end would (the command line
        // does the same and keeps what it decoded).
        while (av_read_frame(fmt_.get(), pkt.get()) >= 0) {
            if (pkt->stream_index == stream_) decode(pkt.get());
            av_packet_unref(pkt.get());
            if (failed_) return proto::CANNOT_OPEN;
        }
        decode(nullptr);
        if (failed_) return proto::CANNOT_OPEN;
        if (src_ != nullptr) {
            // The end of the stream is where the last picture ends.
            const int e = next_pts_ != AV_NOPTS_VALUE ? av_buffersrc_close(src_, next_pts_, AV_BUFFERSRC_FLAG_PUSH)
                                                       : av_buffersrc_add_frame_flags(src_, nullptr, AV_BUFFERSRC_FLAG_PUSH);
            if (e < 0) return proto::CANNOT_OPEN;
            drain();
            if (failed_) return proto::CANNOT_OPEN;
        }
        // The command line gives up on a clip when most of its pictures
        // could not be decoded.
        if (errors_ > 0 && (decoded_ + errors_) * 2 < errors_ * 3)
            return frames_ == 0 ? proto::NO_PICTURE : proto::CANNOT_OPEN;
        if (frames_ == 0 && first_ && !first_picture_alone()) return proto::CANNOT_OPEN;
        return proto::OK;
    }

private:
    void decode(const AVPacket* pkt) {
        int e = avcodec_send_packet(dec_.get(), pkt);
        if (e < 0 && e != AVERROR(EAGAIN) && e != AVERROR_EOF) ++errors_;
        for (;;) {
            e = avcodec_receive_frame(dec_.get(), frame_.get());
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return;
            if (e < 0) {
                ++errors_;
                return;
            }
            ++decoded_;
            take(frame_.get());
            av_frame_unref(frame_.get());
            if (failed_) return;
        }
    }

    void take(AVFrame* f) {
        f->pts = f->best_effort_timestamp;
        if (f->pts != AV_NOPTS_VALUE) {
            f->pts -= offset_;
            int64_t step = f->pkt_duration;
            if (step <= 0 && rate_.num > 0) step = av_rescale_q(1, av_inv_q(rate_), st_->time_base);
            next_pts_ = f->pts + std::max<int64_t>(step, 0);
        }
        if (!first_) first_.reset(av_frame_clone(f));
        if (src_ == nullptr && !configure(f, req_[proto::FRAME_FILTER], !req_[proto::SHEET_FILTER].empty())) {
            failed_ = true;
            return;
        }
        if (av_buffersrc_add_frame_flags(src_, f, AV_BUFFERSRC_FLAG_PUSH) < 0) {
            failed_ = true;
            return;
        }
        drain();
    }

    // A clip too short for one sample at the sampling rate (a fraction of a
    // second, a single picture) gives its first picture, through the frames'
    // chain without its sampling step ("fps=N," at its head).
    bool first_picture_alone() {
        std::string chain = req_[proto::FRAME_FILTER];
        if (chain.rfind("fps=", 0) == 0) {
            const size_t comma = chain.find(',');
            chain = comma == std::string::npos ? "null" : chain.substr(comma + 1);
        }
        graph_.reset();
        src_ = frames_sink_ = sheet_sink_ = nullptr;
        if (!configure(first_.get(), chain, false)) return false;
        if (av_buffersrc_add_frame_flags(src_, first_.get(), AV_BUFFERSRC_FLAG_PUSH) < 0 ||
            av_buffersrc_add_frame_flags(src_, nullptr, AV_BUFFERSRC_FLAG_PUSH) < 0)
            return false;
        drain();
        return !failed_;
    }

    // The graph, made when the first picture tells its size and format.
    bool configure(const AVFrame* f, const std::string& frame_chain, bool sheet) {
        graph_.reset(avfilter_graph_alloc());
        if (!graph_) return false;
        // The command line's scaling flags for the conversions it inserts.
        graph_->scale_sws_opts = av_strdup("flags=bicubic");
        const int threads = std::atoi(req_[proto::THREADS].c_str());
        if (threads > 0) graph_->nb_threads = threads;
        std::string args = "video_size=" + std::to_string(f->width) + "x" + std::to_string(f->height) +
                           ":pix_fmt=" + std::to_string(f->format) + ":time_base=" +
                           std::to_string(st_->time_base.num) + "/" + std::to_string(st_->time_base.den) +
                           ":pixel_aspect=" + std::to_string(f->sample_aspect_ratio.num) + "/" +
                           std::to_string(std::max(1, f->sample_aspect_ratio.den));
        if (rate_.num > 0 && rate_.den > 0)
            args += ":frame_rate=" + std::to_string(rate_.num) + "/" + std::to_string(rate_.den);
        if (avfilter_graph_create_filter(&src_, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr,
                                         graph_.get()) < 0)
            return false;
        if (avfilter_graph_create_filter(&frames_sink_, avfilter_get_by_name("buffersink"), "out0", nullptr, nullptr,
                                         graph_.get()) < 0)
            return false;
        if (sheet) {
            if (avfilter_graph_create_filter(&sheet_sink_, avfilter_get_by_name("buffersink"), "out1", nullptr,
                                             nullptr, graph_.get()) < 0)
                return false;
            // The picture format the command line's JPEG encoder takes.
            const AVPixelFormat fmts[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_NONE};
            if (av_opt_set_int_list(sheet_sink_, "pix_fmts", fmts, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0)
                return false;
        }
        std::string chain = rotation_filters(st_);
        if (chain.empty()) chain = "null";
        std::string desc = "[in]" + chain;
        if (sheet)
            desc += ",split=2[f][s];[f]" + frame_chain + "[out0];[s]" + req_[proto::SHEET_FILTER] + "[out1]";
        else
            desc += "," + frame_chain + "[out0]";

        std::unique_ptr<AVFilterInOut, InOutFree> outputs(avfilter_inout_alloc());
        std::unique_ptr<AVFilterInOut, InOutFree> inputs(avfilter_inout_alloc());
        if (!outputs || !inputs) return false;
        outputs->name = av_strdup("in");
        outputs->filter_ctx = src_;
        inputs->name = av_strdup("out0");
        inputs->filter_ctx = frames_sink_;
        if (sheet) {
            inputs->next = avfilter_inout_alloc();
            if (inputs->next == nullptr) return false;
            inputs->next->name = av_strdup("out1");
            inputs->next->filter_ctx = sheet_sink_;
        }
        AVFilterInOut* in_raw = inputs.release();
        AVFilterInOut* out_raw = outputs.release();
        const int e = avfilter_graph_parse_ptr(graph_.get(), desc.c_str(), &in_raw, &out_raw, nullptr);
        inputs.reset(in_raw);
        outputs.reset(out_raw);
        return e >= 0 && avfilter_graph_config(graph_.get(), nullptr) >= 0;
    }

    // Everything the graph has ready: frames to the caller, the first sheet
    // picture to its file (the rest of that chain is let go).
    void drain() {
        FramePtr out(av_frame_alloc());
        if (!out) {
            failed_ = true;
            return;
        }
        while (av_buffersink_get_frame(frames_sink_, out.get()) >= 0) {
            send_frame(out.get());
            av_frame_unref(out.get());
        }
        if (sheet_sink_ == nullptr) return;
        while (av_buffersink_get_frame(sheet_sink_, out.get()) >= 0) {
            if (!sheet_done_) {
                sheet_done_ = true;
                write_jpeg(out.get(), std::max(1, std::atoi(req_[proto::SHEET_QSCALE].c_str())),
                           req_[proto::SHEET_FILE]);
            }
            av_frame_unref(out.get());
        }
    }

    void send_frame(const AVFrame* f) {
        if (f->format != AV_PIX_FMT_RGB24 || f->width <= 0 || f->height <= 0) {
            failed_ = true;
            return;
        }
        const std::uint32_t w = std::uint32_t(f->width), h = std::uint32_t(f->height);
        const size_t row = size_t(w) * 3;
        buf_.resize(1 + 2 * sizeof(std::uint32_t) + row * h);
        buf_[0] = proto::FRAME;
        std::memcpy(&buf_[1], &w, sizeof w);
        std::memcpy(&buf_[1 + sizeof w], &h, sizeof h);
        char* dst = &buf_[1 + 2 * sizeof(std::uint32_t)];
        for (std::uint32_t y = 0; y < h; ++y) std::memcpy(dst + row * y, f->data[0] + ptrdiff_t(y) * f->linesize[0], row);
        write_all(buf_.data(), buf_.size());
        ++frames_;
    }

    const Request& req_;
    ClipInput input_;  // outlives the format context that reads through it
    std::unique_ptr<AVFormatContext, FormatClose> fmt_;
    std::unique_ptr<AVCodecContext, CodecFree> dec_;
    std::unique_ptr<AVFilterGraph, GraphFree> graph_;
    FramePtr frame_;
    FramePtr first_;  // the clip's first picture, for a clip too short for one sample
    AVFilterContext* src_ = nullptr;  // owned by the graph
    AVFilterContext* frames_sink_ = nullptr;
    AVFilterContext* sheet_sink_ = nullptr;
    AVStream* st_ = nullptr;
    int stream_ = -1;
    int64_t offset_ = 0;
    int64_t next_pts_ = AV_NOPTS_VALUE;
    AVRational rate_{0, 1};
    long decoded_ = 0, errors_ = 0, frames_ = 0;
    bool sheet_done_ = false;
    bool failed_ = false;
    std::string buf_;
};

}  // namespace

int main() {
    // Ends with the thread that started it, and never by a write to a
    // caller that has gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 0;
    ::signal(SIGPIPE, SIG_IGN);
    av_log_set_level(AV_LOG_QUIET);

    Request req;
    while (read_request(req)) {
        const proto::Status status = Clip(req).run();
        char end[1 + sizeof(std::uint32_t)];
        end[0] = proto::END;
        const std::uint32_t code = status;
        std::memcpy(end + 1, &code, sizeof code);
        write_all(end, sizeof end);
        // What a large clip needed goes back to the system while idle.
        ::malloc_trim(0);
    }
    return 0;
}
