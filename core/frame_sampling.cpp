/*
 * Samples a clip's frames through an outside process and hands them to a callback as RGB pictures,
 * one at a time. for_each_frame turns away paths that cannot be a clip, tries the decoder process
 * kept by the calling thread, and runs ffmpeg when no decoder can be used. decode_once reads the
 * decoder's answers as typed messages, PpmStream reads ffmpeg's output as a run of PPM pictures,
 * and both routes take their filter text from frame_filter. A cancel surfaces as a system_error
 * with operation_canceled, which lets callers tell it from a clip that failed.
 */
#include "core/frame_sampling.hpp"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/decode_protocol.hpp"
#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/media_probe.hpp"
#include "core/process.hpp"

namespace ostrel::core {

namespace {

// Largest picture accepted from the pipe; a sampled frame is far smaller.
constexpr int MAX_SIDE = 16384;

// Bytes as UTF-8 with every byte that is not part of a valid sequence
// dropped, then white space removed from both ends.
std::string clean_utf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t len = 0;
        // The narrowed ranges keep out overlong forms (E0 80 80), surrogates (ED A0 80) and values
        // above U+10FFFF (F4 90 80 80).
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        // len stays 0 for a byte that cannot lead, such as C0 or a stray continuation byte, and a
        // sequence cut off by the end fails too. A failure skips one byte, not the whole length:
        // E4 41 loses E4 and keeps the A.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned b = s[i + k];
            ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        }
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            ++i;  // drop the byte that cannot start or continue a sequence
        }
    }
    auto space = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r') || (ch >= '\x1c' && ch <= '\x1f'); };
    size_t a = 0, b = out.size();
    while (a < b && space(out[a])) ++a;
    while (b > a && space(out[b - 1])) --b;
    return out.substr(a, b - a);
}

// A short reason for a clip ffmpeg could not read, from what it wrote.
std::string ffmpeg_failure_reason(const std::string& err) {
    auto says = [&](const char* text) { return err.find(text) != std::string::npos; };
    if (says("does not contain any stream") || says("matches no streams") || says("Output file is empty"))
        return CLIP_NO_PICTURE;
    if (says("Invalid data found") || says("moov atom not found") || says("could not find codec parameters"))
        return CLIP_NOT_VIDEO;
    return CLIP_CANNOT_OPEN;
}

// build_fingerprints recognises a cancel by this error code and does not list the clip as failed.
[[noreturn]] void throw_cancelled() {
    throw std::system_error(std::make_error_code(std::errc::operation_canceled), "已取消");
}

namespace proto = decode_protocol;

bool runnable(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The decoder beside this program.
std::optional<fs::path> locate_decoder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const fs::path dir = exe.parent_path();
    const char* name = "ostrel-decode";
    // The first runnable candidate wins. For a program in /opt/x/bin they are tried in /opt/x/bin,
    // /opt/x/libexec/ostrel, /opt/x and /opt.
    for (const fs::path& cand : {dir / name, dir.parent_path() / "libexec" / "ostrel" / name,
                                 dir.parent_path() / name, dir.parent_path().parent_path() / name})
        if (runnable(cand)) return cand;
    return std::nullopt;
}

// The decoder this thread keeps between clips; it goes with the thread.
thread_local std::unique_ptr<ServiceProcess> thread_decoder;

// Reads exactly `size` bytes from the decoder, watching the cancel flag
// and the stall limit; false when it has gone.
bool read_exact(int fd, void* data, std::size_t size, const SampleRequest& req) {
    using Clock = std::chrono::steady_clock;
    auto* p = static_cast<char*>(data);
    // Restarts with each call and each time the pipe has something, so the limit measures the
    // decoder's silence, not the length of the clip or the time spent in on_frame.
    auto heard = Clock::now();
    while (size > 0) {
        pollfd pfd{fd, POLLIN, 0};
        // Waits in steps of 50 ms so that the cancel flag is seen even while the decoder is
        // silent.
        const int pr = ::poll(&pfd, 1, 50);
        if (req.cancel && req.cancel->load()) throw_cancelled();
        if (pr < 0 && errno != EINTR) return false;
        if (pr == 0 && Clock::now() - heard >= req.stall_limit) throw RuntimeError(CLIP_TIMED_OUT);
        if (pr <= 0) continue;
        heard = Clock::now();
        const ssize_t r = ::read(fd, p, size);
        if (r > 0) {
            p += r;
            size -= static_cast<std::size_t>(r);
        } else if (r == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

void put_field(std::string& out, const std::string& value) {
    if (value.size() > proto::MAX_FIELD) throw RuntimeError(CLIP_CANNOT_OPEN);  // the decoder would refuse it
    // On the wire a field is a 32-bit length in the machine's own byte order, then the bytes
    // without a terminator.
    const auto len = static_cast<std::uint32_t>(value.size());
    out.append(reinterpret_cast<const char*>(&len), sizeof len);
    out.append(value);
}

// One clip through the decoder: its frames to `on_frame`, then the clip's
// status; nothing when the decoder went (or spoke nonsense) before the end.
std::optional<std::uint32_t> decode_once(ServiceProcess& dec, const std::string& request, const SampleRequest& req,
                                         int& frames, const std::function<void(const features::RgbImage&)>& on_frame) {
    if (!dec.send(request.data(), request.size())) return std::nullopt;
    // One picture buffer serves the whole clip, so on_frame has to copy whatever it wants to keep.
    features::RgbImage img;
    for (;;) {
        char type = 0;
        if (!read_exact(dec.from_child(), &type, 1, req)) return std::nullopt;
        if (type == proto::END) {
            std::uint32_t status = 0;
            if (!read_exact(dec.from_child(), &status, sizeof status, req)) return std::nullopt;
            return status;
        }
        std::uint32_t wh[2] = {0, 0};
        if (type != proto::FRAME || !read_exact(dec.from_child(), wh, sizeof wh, req)) return std::nullopt;
        // Checked before the resize, since a garbled header could otherwise ask for a huge buffer.
        // At the limit a picture takes 16384 x 16384 x 3 = 805,306,368 bytes.
        if (wh[0] == 0 || wh[1] == 0 || wh[0] > MAX_SIDE || wh[1] > MAX_SIDE) return std::nullopt;
        img.width = static_cast<int>(wh[0]);
        img.height = static_cast<int>(wh[1]);
        img.rgb.resize(std::size_t(wh[0]) * wh[1] * 3);
        if (!read_exact(dec.from_child(), img.rgb.data(), img.rgb.size(), req)) return std::nullopt;
        ++frames;
        if (req.cancel && req.cancel->load()) throw_cancelled();
        on_frame(img);
    }
}

// The frames through the decoder; nothing when it cannot be started.
std::optional<int> decode_with(const fs::path& program, const fs::path& video, const SampleRequest& req,
                               const std::function<void(const features::RgbImage&)>& on_frame) {
    std::string request;
    const std::uint32_t count = proto::FIELD_COUNT;
    request.append(reinterpret_cast<const char*>(&count), sizeof count);
    put_field(request, video.string());
    put_field(request, std::to_string(std::max(0, req.threads)));
    put_field(request, frame_filter(req));
    // Without a sheet its fields still go out, as empty strings and 0, so the number and order of
    // fields stay the same.
    put_field(request, req.sheet ? req.sheet->filter : std::string());
    put_field(request, req.sheet ? req.sheet->file.string() : std::string());
    put_field(request, std::to_string(req.sheet ? req.sheet->qscale : 0));

    // A decoder that went while idle is started again once; one that goes
    // on a clip has failed on that clip.
    for (int attempt = 0;; ++attempt) {
        if (!thread_decoder) {
            try {
                thread_decoder = std::make_unique<ServiceProcess>(std::vector<std::string>{program.string()});
            } catch (const std::system_error&) {
                // No frame has reached on_frame at this point, so for_each_frame can still turn to
                // ffmpeg.
                return std::nullopt;
            }
        }
        int frames = 0;
        // Unless the clip's answer ended cleanly, the decoder is in the middle
        // of something (a cancel, an error of on_frame): it is stopped.
        bool clean = false;
        // A destructor covers each way out, exceptions included. It also runs at the end of a
        // failed first attempt, so the second finds no decoder and starts one.
        struct Drop {
            bool& clean;
            ~Drop() {
                if (!clean) thread_decoder.reset();
            }
        } drop{clean};
        const auto status = decode_once(*thread_decoder, request, req, frames, on_frame);
        if (status) {
            // A status, even a bad one, means the answer was read to its end, so the process is
            // kept for this thread's next clip.
            clean = true;
            switch (*status) {
                case proto::OK: return frames;
                case proto::NOT_VIDEO: throw RuntimeError(CLIP_NOT_VIDEO);
                case proto::NO_PICTURE: throw RuntimeError(CLIP_NO_PICTURE);
                case proto::PICTURE: throw RuntimeError(CLIP_PICTURE);
                case proto::NOT_A_FILE: throw RuntimeError(CLIP_NOT_A_FILE);
                default: throw RuntimeError(CLIP_CANNOT_OPEN);
            }
        }
        // A second attempt is open only while no frame has been passed on; otherwise on_frame
        // would get the same pictures twice.
        if (frames > 0 || attempt > 0) throw RuntimeError(CLIP_CANNOT_OPEN);
    }
}


}  // namespace

std::string frame_filter(const SampleRequest& req) {
    // ffmpeg's null filter passes frames through unchanged and keeps the chain valid when no rate
    // applies. With fps 1 and size 320 x 180 the text is
    // fps=1,scale=320:180:flags=area,format=rgb24.
    std::string filter = req.first_picture ? "null" : "fps=" + std::to_string(req.fps);
    if (req.size)
        filter.append(",scale=")
            .append(std::to_string(req.size->first))
            .append(":")
            .append(std::to_string(req.size->second))
            .append(":flags=area");
    filter.append(",format=rgb24");
    return filter;
}

std::optional<fs::path> decoder_program() {
    // The variable is read on each call. The word ffmpeg, or a program that cannot be run, rules
    // the decoder out altogether instead of falling back to the one beside the program; an empty
    // value counts as unset.
    if (const char* named = std::getenv("OSTREL_DECODER"); named != nullptr && *named != '\0') {
        if (std::string_view(named) == "ffmpeg" || !runnable(named)) return std::nullopt;
        return fs::path(named);
    }
    static const std::optional<fs::path> beside = locate_decoder();
    return beside;
}

std::vector<std::string> sampling_command(const std::string& ffmpeg, const std::vector<std::string>& input,
                                          const SampleRequest& req) {
    // Order matters: ffmpeg applies options to the file named after them. -threads ahead of the
    // input governs decoding, and -y lets an existing sheet file be overwritten.
    std::vector<std::string> argv = {ffmpeg, "-y"};
    if (req.threads > 0) argv.insert(argv.end(), {"-threads", std::to_string(req.threads)});
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-vf", frame_filter(req)});
    if (req.first_picture) argv.insert(argv.end(), {"-frames:v", "1"});
    argv.insert(argv.end(), {"-f", "image2pipe", "-c:v", "ppm", "-hide_banner", "-loglevel", "error", "pipe:1"});
    // A second output of the same decode; the options after pipe:1 belong to it alone.
    if (req.sheet)
        argv.insert(argv.end(), {"-vf", req.sheet->filter, "-frames:v", "1", "-qscale:v",
                                 std::to_string(req.sheet->qscale), req.sheet->file.string()});
    return argv;
}

int for_each_frame(const fs::path& video, const SampleRequest& req,
                   const std::function<void(const features::RgbImage&)>& on_frame) {
    // With an error code a missing path does not throw here; it passes these checks and is left to
    // the tools below.
    std::error_code size_ec;
    const fs::file_status st = fs::status(video, size_ec);
    if (fs::is_directory(st)) throw RuntimeError(CLIP_FOLDER);
    if (fs::exists(st) && !fs::is_regular_file(st)) throw RuntimeError(CLIP_NOT_A_FILE);
    if (fs::is_regular_file(st) && fs::file_size(video, size_ec) == 0 && !size_ec)
        throw ValueError(CLIP_EMPTY);
    // An empty result from decode_with means the decoder could not be started, and ffmpeg takes
    // over. A clip the decoder refuses throws instead and is not tried again with ffmpeg.
    if (req.use_decoder)
        if (const auto program = decoder_program())
            if (const auto frames = decode_with(*program, video, req, on_frame)) return *frames;
    const std::string ffmpeg = _find_ffmpeg();
    const std::vector<std::string> input = tool_input(video, req.cancel);
    // A still picture (its demuxer reads single images) is no clip.
    for (size_t i = 0; i + 1 < input.size(); ++i)
        if (input[i] == "-f" && (input[i + 1] == "image2" || input[i + 1].ends_with("_pipe")))
            throw RuntimeError(CLIP_PICTURE);
    auto run = [&](const SampleRequest& r) {
        PpmStream stream([&](const features::RgbImage& img) {
            if (req.cancel && req.cancel->load()) throw_cancelled();
            on_frame(img);
        });
        ProcessOptions opts;
        opts.cancel = req.cancel;
        opts.idle_timeout = req.stall_limit;
        opts.on_out = [&](const char* data, size_t size) { stream.feed(data, size); };
        const ProcessResult res = run_process(sampling_command(ffmpeg, input, r), opts);
        // Cancel and stall are tested ahead of the exit code, so that a run stopped for either is
        // not reported as an unreadable clip.
        if (res.cancelled) throw_cancelled();
        if (res.timed_out) throw RuntimeError(CLIP_TIMED_OUT);
        if (res.exit_code != 0) throw RuntimeError(ffmpeg_failure_reason(clean_utf8(res.err)));
        if (!stream.at_boundary()) throw RuntimeError(CLIP_CANNOT_OPEN);  // a picture cut short
        return stream.frames();
    };
    const int frames = run(req);
    if (frames > 0) return frames;
    // Too short for one frame at the sampling rate: its first picture.
    SampleRequest first = req;
    first.first_picture = true;
    // Leaves the rerun with the pipe as its single output.
    first.sheet.reset();
    return run(first);
}

int expected_frame_count(double duration, int fps) {
    // Converting NaN or infinity to int is undefined, so such lengths are answered here.
    if (!std::isfinite(duration) || duration <= 0) return 1;
    // Rounds to the nearest count, halves up: at 1 fps, 2.4 s gives 2 and 2.5 s gives 3, while 0.3
    // s is raised to 1 in line with the first-picture rerun.
    return std::max(1, static_cast<int>(std::floor(duration * fps + 0.5)));
}

int available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the cores the process may run on, which can be fewer than the
    // machine has. hardware_concurrency may return 0, hence the max in the fallback.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// With 8 cores, 3 workers get 2 threads each; for 16 workers the division gives 0 and is raised to
// 1, because sampling_command takes 0 as leaving the choice to ffmpeg.
int ffmpeg_threads_for(int workers) { return std::max(1, available_cores() / std::max(1, workers)); }

// Accepts chunks cut anywhere. need_ tells the state: above 0 it is the number of pixel bytes
// still missing from img_, at 0 the next bytes belong to a header gathered in buf_.
void PpmStream::feed(const char* data, std::size_t size) {
    while (size > 0) {
        if (need_ > 0) {
            const std::size_t take = std::min(need_, size);
            // The write position is what has arrived so far: a 2 x 1 picture has 6 bytes, so with
            // 2 still missing the copy goes to offset 4.
            const std::size_t at = img_.rgb.size() - need_;
            std::memcpy(img_.rgb.data() + at, data, take);
            need_ -= take;
            data += take;
            size -= take;
            if (need_ == 0) {
                ++frames_;
                on_frame_(img_);
            }
            continue;
        }
        // Header: "P6", width, height, maximum value, one white-space byte.
        const std::size_t room = 64 - std::min<std::size_t>(64, buf_.size());
        const std::size_t take = std::min(room, size);
        buf_.append(data, take);
        if (!parse_header()) {
            // Giving up at 64 bytes bounds the buffer and also keeps room above 0 on later passes,
            // so the loop moves forward.
            if (buf_.size() >= 64) throw RuntimeError("ffmpeg 输出的画面格式不对");
            data += take;
            size -= take;
            continue;
        }
        // parse_header left in buf_ the bytes after the header.
        const std::size_t used = take - buf_.size();
        // The leftover bytes are still in data and are read again from there. With an 11-byte
        // header at the front of a 17-byte chunk, used is 11 and the other 6 go on as pixels.
        buf_.clear();
        data += used;
        size -= used;
    }
}

// Starts from the front of buf_ on each call. Returning false leaves buf_ and img_ as they were,
// for feed to add more bytes; success fills in the size and cuts the header off buf_.
bool PpmStream::parse_header() {
    std::size_t i = 0;
    auto blank = [&](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    auto number = [&](long& out) {
        while (i < buf_.size() && blank(buf_[i])) ++i;
        if (i < buf_.size() && buf_[i] == '#') return false;  // ffmpeg writes no comments
        const std::size_t start = i;
        long v = 0;
        while (i < buf_.size() && buf_[i] >= '0' && buf_[i] <= '9' && i - start < 6) v = v * 10 + (buf_[i++] - '0');
        // A number that touches the end of the buffer may be cut short (25 of 255), so it counts
        // once a further byte is there. That also keeps buf_[i] in range after the last number.
        if (i == start || i >= buf_.size()) return false;
        out = v;
        return true;
    };
    if (buf_.size() < 2) return false;
    if (buf_[0] != 'P' || buf_[1] != '6') throw RuntimeError("ffmpeg 输出的画面格式不对");
    i = 2;
    long w = 0, h = 0, maxval = 0;
    if (!number(w) || !number(h) || !number(maxval)) return false;
    if (!blank(buf_[i])) throw RuntimeError("ffmpeg 输出的画面格式不对");
    // Just one white-space byte is skipped, because the first pixel byte may itself have the value
    // of a blank.
    ++i;
    // A maximum of 255 means one byte per sample, which the 3 bytes per pixel below depend on.
    if (w <= 0 || h <= 0 || w > MAX_SIDE || h > MAX_SIDE || maxval != 255)
        throw RuntimeError("ffmpeg 输出的画面格式不对");
    img_.width = static_cast<int>(w);
    img_.height = static_cast<int>(h);
    img_.rgb.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    // Above 0 after the range check, so feed goes on to pixels.
    need_ = img_.rgb.size();
    buf_.erase(0, i);
    return true;
}

}  // namespace ostrel::core
