/*
 * Gathers a clip's shown size, duration, byte count and generator prompt from an ffprobe-shaped
 * JSON answer, the file system and sidecar files. The answer comes either from running the ffprobe
 * tool or from the in-process probe, and both paths end in facts_of, so they are read by the same
 * rules. Values are looked up tolerantly: a missing or malformed field becomes nothing or zero
 * rather than an error. Prompt candidates, whether from tags or sidecars, pass through
 * clean_prompt before they are returned.
 */
#include "core/clip_facts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/fileio.hpp"
#include "core/media_probe.hpp"
#include "core/process.hpp"

namespace ostrel::core {

namespace {

using json = nlohmann::ordered_json;

// A missing key or a non-object gives a shared null, so lookups can be nested without checks
// between them. Otherwise the result points into `obj`, which must stay alive while it is used.
const json& member(const json& obj, const char* key) {
    static const json null_value;
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end()) return *it;
    }
    return null_value;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The number readers require the conversion to end exactly at the end of the string. strtod and
// strtoll skip leading blanks but not trailing ones, so "12 " would be refused without this.
std::string strip_blanks(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && is_blank(s[a])) ++a;
    while (b > a && is_blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Decodes `text` as strict UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF); nothing when it is not.
std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        int len;
        char32_t cp;
        // C0 and C1 could only begin overlong forms, and F5 and above only values past U+10FFFF,
        // so no branch takes them as a lead byte; nor is a stray continuation byte accepted.
        if (b < 0x80) len = 1, cp = b;
        else if (b >= 0xC2 && b <= 0xDF) len = 2, cp = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF) len = 3, cp = b & 0x0F;
        else if (b >= 0xF0 && b <= 0xF4) len = 4, cp = b & 0x07;
        else return std::nullopt;
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + static_cast<size_t>(len) > text.size()) return std::nullopt;
        for (int k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // The lead byte alone does not rule out every bad form: E0 80 80 decodes to 0, an overlong
        // form, and ED A0 80 to the surrogate 0xD800.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += static_cast<size_t>(len);
    }
    return out;
}

// Expects a valid code point, as decode_utf8 yields; nothing is checked here.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Tabs, carriage returns and the line separators are absent because clean_prompt has turned them
// into spaces or newlines, or dropped them, before it trims.
bool is_space(char32_t c) {
    return c == ' ' || c == '\n' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Marks that change the order or direction in which text is shown.
bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Bytes of multi-byte characters lie outside A to Z and pass unchanged, so UTF-8 keys stay intact.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The tags in the order prompts are looked for, by their lower-case names.
const char* const PROMPT_TAGS[] = {"comment", "description", "title"};

// A tag's text by lower-case name (the first of several spellings).
std::optional<std::string> tag_text(const json& tags, const std::string& name) {
    if (!tags.is_object()) return std::nullopt;
    for (const auto& [key, value] : tags.items())
        if (value.is_string() && lower_ascii(key) == name) return value.get<std::string>();
    return std::nullopt;
}

// A text that is a JSON object (prompt or not): not a prompt of its own.
bool is_json_object(std::string_view text) {
    // The test for an opening brace spares ordinary text a full parse. With exceptions off, broken
    // JSON gives a discarded value, which is not an object.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '{') return false;
    return json::parse(text.begin(), text.end(), nullptr, false).is_object();
}

// A sidecar's content, when it is a plain file small enough to be one.
std::optional<std::string> read_sidecar(const fs::path& p) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted. Directories and pipes
    // are turned away before anything opens them; reading a pipe could block.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<unsigned long long>(st.st_size) > SIDECAR_MAX_BYTES) return std::nullopt;
    auto bytes = read_file(p);
    // The size is tested again because the file may have grown since stat.
    if (!bytes || bytes->size() > SIDECAR_MAX_BYTES) return std::nullopt;
    return bytes;
}

std::optional<FoundPrompt> prompt_in_sidecars(const fs::path& clip) {
    // Only the last extension is dropped, so "a.b.mp4" looks for "a.b.json" and then "a.b.txt".
    // The text file is also tried when the JSON file exists but holds no usable prompt.
    const std::string base = clip.stem().string();
    if (base.empty()) return std::nullopt;
    const fs::path folder = clip.parent_path();
    if (auto text = read_sidecar(folder / (base + ".json")))
        if (auto p = prompt_in_json(*text)) return FoundPrompt{*p, "file:" + base + ".json"};
    if (auto text = read_sidecar(folder / (base + ".txt")))
        if (auto p = clean_prompt(*text)) return FoundPrompt{*p, "file:" + base + ".txt"};
    return std::nullopt;
}

}  // namespace

// Takes a JSON number or a string that is a number throughout, so "12abc" gives nothing. strtod
// also accepts "inf" and "nan", so callers must test for a finite value where it matters.
std::optional<double> probe_number(const json& v) {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    const std::string s = strip_blanks(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
    return d;
}

// A JSON float is truncated towards zero (29.97 gives 29), but a string must be a whole decimal
// integer: "29.97" gives nothing, as strtoll stops at the point.
std::optional<long long> probe_whole(const json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Converting a float outside the range of long long is undefined; 9e18 lies just under its
        // limit of about 9.22e18.
        if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (!v.is_string()) return std::nullopt;
    const std::string s = strip_blanks(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(s.c_str(), &end, 10);
    if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
    return n;
}

// The result points into `probe`, or to a static empty object when there is no video stream, so
// `probe` must outlive its use.
const json& chosen_video_stream(const json& probe) {
    static const json empty = json::object();
    std::vector<const json*> videos, candidates;
    const json& streams = member(probe, "streams");
    if (streams.is_array()) {
        for (const auto& s : streams) {
            if (member(s, "codec_type") != "video") continue;
            videos.push_back(&s);
            const json& cover = member(member(s, "disposition"), "attached_pic");
            // Any value but false, 0, "" or null marks a cover picture.
            const bool is_cover = cover.is_boolean()   ? cover.get<bool>()
                                  : cover.is_number()  ? cover.get<double>() != 0
                                  : cover.is_string()  ? !cover.get_ref<const std::string&>().empty()
                                  : cover.is_null()    ? false
                                                       : !cover.empty();
            if (!is_cover) candidates.push_back(&s);
        }
    }
    if (candidates.empty()) candidates = videos;  // only cover pictures: report them
    const json* chosen = &empty;
    // Starting below zero lets a stream of unknown size, whose area counts as 0, still be chosen.
    // The strict comparison below keeps the first of equal areas.
    long long best = -1;
    for (const json* s : candidates) {
        const long long area =
            probe_whole(member(*s, "width")).value_or(0) * probe_whole(member(*s, "height")).value_or(0);
        if (area > best) {
            best = area;
            chosen = s;
        }
    }
    return *chosen;
}

// The sign is dropped, so -90 and 90 both give 90: enough to tell whether the sides swap, not
// which way to turn. A readable rotate tag wins even when it is 0.
long long stream_rotation(const json& stream) {
    if (auto r = probe_whole(member(member(stream, "tags"), "rotate"))) return std::llabs(*r);
    // ffprobe 5 and later report the display matrix instead of the tag.
    const json& side = member(stream, "side_data_list");
    if (side.is_array()) {
        for (const auto& entry : side) {
            if (auto r = probe_number(member(entry, "rotation")); r && std::isfinite(*r))
                return std::llabs(std::llround(*r));
        }
    }
    return 0;
}

// A stream stored as 1920 x 1080 with a rotation of 90 is shown as 1080 x 1920. A side that cannot
// be read counts as 0.
std::pair<long long, long long> shown_size(const json& stream) {
    long long w = probe_whole(member(stream, "width")).value_or(0);
    long long h = probe_whole(member(stream, "height")).value_or(0);
    const long long rot = stream_rotation(stream);
    if (rot == 90 || rot == 270) std::swap(w, h);
    return {w, h};
}

// Works on code points rather than bytes, so that neither the filter nor the length limit can
// split a character. Gives nothing for invalid UTF-8 or when only blanks remain.
std::optional<std::string> clean_prompt(std::string_view text) {
    auto decoded = decode_utf8(text);
    if (!decoded) return std::nullopt;
    std::u32string kept;
    kept.reserve(decoded->size());
    const std::u32string& in = *decoded;
    for (size_t i = 0; i < in.size(); ++i) {
        const char32_t c = in[i];
        // A byte order mark is dropped only at the very start; elsewhere the character is kept.
        if (c == 0xFEFF && i == 0) continue;
        // Bytes that were not text, replaced on the way (ffprobe does so): garbled, no prompt.
        if (c == 0xFFFD) return std::nullopt;
        if (c == '\r') {
            // In a CR LF pair the CR is skipped and the LF gives the newline, so the pair counts
            // once; a lone CR becomes a newline itself.
            if (i + 1 < in.size() && in[i + 1] == '\n') continue;
            kept.push_back('\n');
        } else if (c == '\n' || c == 0x2028 || c == 0x2029) {
            kept.push_back('\n');
        } else if (c == '\t') {
            kept.push_back(' ');
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || is_bidi_control(c)) {
            continue;
        } else {
            kept.push_back(c);
        }
    }
    size_t begin = 0, end = kept.size();
    while (begin < end && is_space(kept[begin])) ++begin;
    // The limit counts from the first character kept, so leading blanks use none of it. Trailing
    // blanks are trimmed afterwards because the cut may fall just behind one.
    end = std::min(end, begin + PROMPT_MAX_CHARS);
    while (end > begin && is_space(kept[end - 1])) --end;
    if (begin == end) return std::nullopt;
    std::string out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) append_utf8(out, kept[i]);
    return out;
}

// A key spelled exactly "prompt" wins over other spellings wherever it stands. If its value is not
// a string the answer is nothing, and the other spellings are not tried.
std::optional<std::string> prompt_in_json(std::string_view text) {
    if (!is_json_object(text)) return std::nullopt;
    const json obj = json::parse(text.begin(), text.end(), nullptr, false);
    const json* found = nullptr;
    if (auto it = obj.find("prompt"); it != obj.end()) found = &*it;
    for (auto it = obj.begin(); found == nullptr && it != obj.end(); ++it)
        if (lower_ascii(it.key()) == "prompt") found = &*it;
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return clean_prompt(found->get_ref<const std::string&>());
}

// Goes from the most explicit source to the least: JSON in any of the tags, then sidecars, then
// plain tag text. A JSON prompt in the description thus wins over plain text in the comment,
// though the comment is looked at first within each pass.
std::optional<FoundPrompt> generator_prompt(const json& probe, const fs::path& clip) {
    const json& tags = member(member(probe, "format"), "tags");
    for (const char* name : PROMPT_TAGS)
        if (auto text = tag_text(tags, name))
            if (auto p = prompt_in_json(*text)) return FoundPrompt{*p, std::string("tag:") + name + ":json"};
    if (auto p = prompt_in_sidecars(clip)) return p;
    const std::string file = clip.filename().string(), base = clip.stem().string();
    for (const char* name : PROMPT_TAGS) {
        auto text = tag_text(tags, name);
        // A JSON object that gave no prompt in the first pass must not be shown as raw text here.
        if (!text || is_json_object(*text)) continue;
        auto p = clean_prompt(*text);
        // A title that merely repeats the clip's file name, with or without extension, says
        // nothing about how it was generated.
        if (!p || (std::string_view(name) == "title" && (*p == file || *p == base))) continue;
        return FoundPrompt{*p, std::string("tag:") + name};
    }
    return std::nullopt;
}

namespace {

// The facts of an ffprobe-shaped answer (empty when nothing could be read).
ClipFacts facts_of(const json& probe, bool probed, const fs::path& clip) {
    // Without a probe the size and duration keep their defaults, but the byte count and a
    // sidecar's prompt can still be found.
    ClipFacts facts;
    facts.probed = probed;
    if (facts.probed) {
        const auto [w, h] = shown_size(chosen_video_stream(probe));
        facts.width = std::max(0LL, w);
        facts.height = std::max(0LL, h);
        // The duration is the container's, not the chosen stream's; a missing, negative or
        // non-finite one becomes 0.
        const double d = probe_number(member(member(probe, "format"), "duration")).value_or(0.0);
        facts.duration = std::isfinite(d) && d > 0 ? d : 0.0;
    }
    std::error_code ec;
    // The overload with an error code does not throw for a file that cannot be measured; `bytes`
    // then keeps its default.
    const auto bytes = fs::file_size(clip, ec);
    if (!ec) facts.bytes = static_cast<long long>(bytes);
    facts.prompt = generator_prompt(probe, clip);
    return facts;
}

}  // namespace

// With an empty `ffprobe` no process is started, and only the facts that need no probe are filled
// in.
ClipFacts read_clip_facts(const fs::path& clip, const std::string& ffprobe, const std::atomic<bool>* cancel) {
    json probe = json::object();
    bool probed = false;
    if (!ffprobe.empty()) {
        try {
            ProcessOptions opts;
            opts.capture_err = false;
            opts.timeout = std::chrono::seconds(60);
            opts.cancel = cancel;
            std::vector<std::string> argv = {ffprobe, "-v", "error", "-print_format", "json", "-show_format",
                                             "-show_streams"};
            const auto input = tool_input(clip, cancel);
            argv.insert(argv.end(), input.begin(), input.end());
            const auto r = run_process(argv, opts);
            json parsed = json::parse(r.out, nullptr, false);
            // The answer is judged by its output: a run that timed out or was cancelled is ignored
            // even if what it printed parses.
            if (!r.timed_out && !r.cancelled && parsed.is_object()) {
                probe = std::move(parsed);
                probed = true;
            }
        } catch (const std::system_error&) {
            // the tool could not be started: nothing known
        } catch (const ClipError&) {
            // no file the tool may read: nothing known
        }
    }
    return facts_of(probe, probed, clip);
}

// ffprobe is run only when the in-process probe is unavailable. A clip that probe cannot read is
// reported as not probed, without a second try by the tool.
ClipFacts read_clip_facts_here(const fs::path& clip, const std::string& ffprobe, const std::atomic<bool>* cancel) {
    if (!media_probe_available()) return read_clip_facts(clip, ffprobe, cancel);
    auto probe = probe_media(clip, cancel);
    if (!probe) return facts_of(json::object(), false, clip);
    return facts_of(*probe, true, clip);
}

// Skips the prompt and sidecar search of the full facts. A size with either side unknown counts as
// none, so callers get two positive numbers or nothing.
std::optional<std::pair<long long, long long>> frame_size_here(const fs::path& clip, const std::atomic<bool>* cancel) {
    const auto probe = probe_media(clip, cancel);
    if (!probe) return std::nullopt;
    const auto size = shown_size(chosen_video_stream(*probe));
    if (size.first <= 0 || size.second <= 0) return std::nullopt;
    return size;
}

}  // namespace ostrel::core
