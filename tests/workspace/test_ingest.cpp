// Ingestion: signatures, NPY cache files, sprite sheets, clip records and
// fingerprint lookups, with real ffmpeg on small clips.
#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/features/extractor.hpp"
#include "tests/workspace/project_fixture.hpp"
#include "webgui/workspace/board_tools.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {
namespace {

using testing_ws::make_clip;
using testing_ws::ScopedEnv;
using testing_ws::slurp;
using testing_ws::spill;

// Compares bytes, not values: -0.0 and 0.0 count as different and a NaN equals itself, where ==
// would say the opposite. The shapes are compared first, so memcmp never reads past the smaller
// array.
bool same_bits(const Fingerprint& a, const Fingerprint& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), static_cast<size_t>(a.size()) * sizeof(float)) == 0;
}

// Quarter steps from -1.0 in storage order: -1.0, -0.75 and so on. Floats hold these exactly at
// the sizes used here, and distinct values show a swapped or shifted element.
Fingerprint counting(Eigen::Index rows, Eigen::Index cols) {
    Fingerprint f(rows, cols);
    for (Eigen::Index i = 0; i < f.size(); ++i) f.data()[i] = static_cast<float>(i) * 0.25f - 1.0f;
    return f;
}

// A plain grey picture, for tests where just the size matters. out starts as null so that the
// library allocates it, and the bytes are copied before tjFree gives the buffer back.
std::string jpeg_of(int w, int h) {
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3, 128);
    tjhandle t = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(t, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
    std::string bytes(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(t);
    return bytes;
}

// float_repr keeps ".0" on whole numbers and uses an exponent from 1e16 up and below 1e-4. Its
// text serves as ffmpeg's fps value, which is 12 divided by the clip's seconds: a clip of 5
// seconds gives 2.4.
TEST(SpriteRate, ShortestRoundTripText) {
    struct Case {
        double x;
        std::string text;
    };
    const Case cases[] = {
        {12.0 / 1, "12.0"},   {12.0 / 2, "6.0"},  {12.0 / 5, "2.4"},
        {12.0 / 7, "1.7142857142857142"},         {12.0 / 30, "0.4"},
        {12.0 / 24, "0.5"},   {12.0 / 120001, "9.999916667361106e-05"},
        {1e-4, "0.0001"},     {1e-5, "1e-05"},    {1e16, "1e+16"},
        {123456789012345.0, "123456789012345.0"}, {0.0, "0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(ws::float_repr(c.x), c.text);
}

TEST(Npy, HeaderIsTheOneNumpyWrites) {
    std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }";
    // The length is given because the version bytes end in a zero, where a plain C string would
    // stop.
    std::string header = std::string("\x93NUMPY\x01\x00", 8);
    // Ten bytes of magic, version and length come first, so the length field says 118, low byte
    // first. Spaces fill the gap after dict and a newline is the last byte.
    const size_t header_len = 128 - 10;  // the whole header fills 128 bytes
    header += static_cast<char>(header_len & 0xFF);
    header += static_cast<char>(header_len >> 8);
    header += dict + std::string(header_len - dict.size() - 1, ' ') + "\n";
    ASSERT_EQ(header.size(), 128u);

    const Fingerprint f = counting(3, 4);
    std::string expected = header;
    for (int i = 0; i < 12; ++i) {
        float v = f.data()[i];
        char le[4];
        std::memcpy(le, &v, 4);  // this machine is little-endian
        expected.append(le, 4);
    }
    EXPECT_EQ(ws::npy_encode(f), expected);

    // A wider array keeps the 64-byte alignment.
    const std::string wide = ws::npy_encode(counting(3, 768));
    EXPECT_EQ((10 + (static_cast<unsigned char>(wide[8]) | static_cast<unsigned char>(wide[9]) << 8)) % 64, 0);
    EXPECT_EQ(wide.size(), 128u + 3 * 768 * 4);
}

TEST(Npy, RoundTripKeepsEveryBit) {
    Fingerprint f = counting(3, 97);
    f(0, 0) = -0.0f;
    f(0, 1) = std::numeric_limits<float>::infinity();
    f(1, 2) = std::numeric_limits<float>::quiet_NaN();
    f(2, 3) = std::numeric_limits<float>::denorm_min();
    auto back = ws::npy_decode(ws::npy_encode(f));
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_bits(*back, f));
}

TEST(Npy, ReaderAcceptsOtherValidLayouts) {
    const std::string data = ws::npy_encode(counting(3, 2)).substr(128);
    // Builds a file by hand around the data of an encoded array. Version 1 has a two-byte header
    // length after the eight fixed bytes, version 2 a four-byte one, so the padding counts from 10
    // or 12. The two high bytes are zero for these short headers.
    auto file = [&](int major, const std::string& dict) {
        std::string h = dict;
        const size_t pre = major == 1 ? 10 : 12;
        while ((pre + h.size() + 1) % 64) h += ' ';
        h += '\n';
        std::string out = std::string("\x93NUMPY", 6) + static_cast<char>(major) + '\0';
        out += static_cast<char>(h.size() & 0xFF);
        out += static_cast<char>(h.size() >> 8);
        if (major == 2) out += std::string(2, '\0');
        return out + h + data;
    };
    for (const auto& f : {file(1, "{'shape': (3,2), 'fortran_order': False, 'descr': '<f4'}"),
                          file(1, "{\"descr\": \"<f4\", \"fortran_order\": False, \"shape\": (3, 2,)}"),
                          file(2, "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2), }")}) {
        auto a = ws::npy_decode(f);
        ASSERT_TRUE(a) << f.substr(0, 80);
        EXPECT_TRUE(same_bits(*a, counting(3, 2)));
    }
}

TEST(Npy, ReaderRefusesAnythingElse) {
    const std::string good = ws::npy_encode(counting(3, 2));
    // Swaps the dict alone and keeps magic, version, padding and data valid, so a refusal can come
    // from nothing but the dict.
    auto with_dict = [&](const std::string& dict) {
        std::string h = dict;
        while ((10 + h.size() + 1) % 64) h += ' ';
        h += '\n';
        std::string out = good.substr(0, 8);
        out += static_cast<char>(h.size() & 0xFF);
        out += static_cast<char>(h.size() >> 8);
        return out + h + good.substr(128);
    };
    std::string wrong_version = good;
    wrong_version[6] = 3;
    std::string huge_header = good;
    huge_header[8] = '\xff', huge_header[9] = '\xff';
    // Several entries describe exactly the 24 bytes that follow, such as shape (2, 3) or three
    // '<f8' values. The data size cannot give them away, so the type, the two dimensions and the
    // three rows have to be checked themselves.
    const std::string bad[] = {
        "",
        "\x93NUMPY",
        good.substr(0, good.size() - 1),  // truncated data
        good + "x",                       // trailing bytes
        "\x93NUMPZ" + good.substr(6),
        wrong_version,
        huge_header,
        with_dict("{'descr': '>f4', 'fortran_order': False, 'shape': (3, 2), }"),
        with_dict("{'descr': '<f8', 'fortran_order': False, 'shape': (3, 1), }"),
        with_dict("{'descr': '<f4', 'fortran_order': True, 'shape': (3, 2), }"),
        with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }"),
        with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (6,), }"),
        with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2, 1), }"),
        with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 0), }"),
        with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 99999999999999999999), }"),
        with_dict("{'descr': '<f4', 'fortran_order': False}"),
        with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2), 'extra': 1}"),
        with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2), } junk"),
    };
    for (const auto& b : bad) EXPECT_FALSE(ws::npy_decode(b)) << b.substr(0, 80);
}

TEST(Signature, NameSizeAndWholeSeconds) {
    testing_ws::ScratchDir dir;
    const fs::path clip = dir.path() / "take01.mp4";
    spill(clip, std::string(512, 'x'));
    // Access and modification time, both 100.7 seconds. The hashed text has 100, so the fraction
    // is dropped, not rounded.
    timespec times[2] = {{100, 700000000}, {100, 700000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
    EXPECT_EQ(Backend::_sig(clip), "7b9bf5918229c1a0");  // MD5 of "take01.mp4|512|100"
    EXPECT_EQ(Backend::_sig(dir.path() / "gone" / "take01.mp4"), "d71a2ca6c7502013");  // name alone
}

// Tests put clips in src, call open() and then work on the backend directly. npy() and sheet()
// dereference the cache folders and so need an open project.
class IngestTest : public testing_ws::ProjectFixture {
protected:
    void SetUp() override {
        ProjectFixture::SetUp();
        src = folder("Shots");
    }
    void open() {
        id = create(src, "Shots");
        ASSERT_FALSE(call("open_project", {id}).contains("error"));
    }
    // Puts a logging ffmpeg first on PATH; a sheet run fails while FAIL_SHEET is set.
    std::unique_ptr<ScopedEnv> wrap_ffmpeg() {
        // Looked up before PATH changes; afterwards the search could find the wrapper itself,
        // which would then start itself without end.
        const std::string real = core::_find_ffmpeg();
        const fs::path bin = root() / "bin";
        // The script logs its arguments on one line. Unless it has to fail, exec then hands over
        // to the real ffmpeg, so runs for other purposes work as usual.
        spill(bin / "ffmpeg", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log().string() +
                                  "'\ncase \"$*\" in *tile=12x1*) [ -n \"$FAIL_SHEET\" ] && exit 1;; esac\n"
                                  "exec '" + real + "' \"$@\"\n");
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
        return std::make_unique<ScopedEnv>("PATH", bin.string() + ":" + std::getenv("PATH"));
    }
    fs::path log() { return root() / "ffmpeg.log"; }
    std::string sheet_runs() {
        std::string out;
        std::istringstream in(slurp(log()));
        for (std::string line; std::getline(in, line);)
            if (line.find("tile=12x1") != std::string::npos) out += line + "\n";
        return out;
    }
    fs::path npy(const std::string& sig) { return *b().fpdir / (sig + ".npy"); }
    fs::path sheet(const std::string& sig) { return *b().sprites / (sig + ".jpg"); }
    int dim() { return core::default_extractor().dim(); }

    fs::path src;
    std::string id;
};

TEST_F(IngestTest, RecordsCachesAndSheet) {
    make_clip(src / "a.mp4", 1);
    make_clip(src / "b.mp4", 24);
    open();
    auto path_env = wrap_ffmpeg();
    ScopedEnv ffmpeg_runs("OSTREL_DECODER", "ffmpeg");

    EXPECT_EQ(b()._ingest(src / "a.mp4", false, false), "a.mp4");
    EXPECT_EQ(b()._ingest(src / "b.mp4", false, true), "b.mp4");

    const std::string sig = Backend::_sig(src / "a.mp4");
    json expected = json::object();
    expected["sig"] = sig;
    expected["rel"] = "a.mp4";
    expected["committed"] = false;
    expected["isNew"] = false;
    expected["tag"] = "";
    expected["prompt"] = "";
    expected["frame"] = 6;
    expected["seconds"] = 1;
    expected["cols"] = 12;
    expected["aspect"] = 0.5625;
    // The content hash (SHA-256 of the file) is kept as an extra key.
    expected["hash"] = content_hash(src / "a.mp4").value();
    EXPECT_EQ(expected["hash"].get<std::string>().size(), 64u);
    // The technical quality of the sampled frames, with the file's facts
    // the rating needs (the same from either way of reading, below).
    const json& quality = b().meta["a.mp4"]["quality"];
    EXPECT_EQ(quality["v"], core::QUALITY_VERSION);
    EXPECT_EQ(quality["frames"], 1);
    EXPECT_EQ(quality["bytes"], static_cast<long long>(fs::file_size(src / "a.mp4")));
    EXPECT_EQ(quality["width"], 160);
    expected["quality"] = quality;
    // What ffprobe tells of the clip: picture size and length.
    expected["width"] = 160;
    expected["height"] = 90;
    expected["duration"] = 1.0;
    EXPECT_EQ(b().meta["a.mp4"].dump(), expected.dump());
    EXPECT_EQ(b().meta["b.mp4"]["isNew"], true);
    EXPECT_EQ(b().meta["b.mp4"]["seconds"], 24);

    // One ffmpeg run per clip: the frames through a pipe (160 x 90 is below
    // the descriptor's size, so not scaled) and, from the same decode, the
    // sheet at 12 divided by the length the header gives (holding the last
    // picture for one span more, so no place is left black), made
    // under a temporary name and then put in place.
    const std::string runs = sheet_runs();
    const fs::path part = sheet(sig).parent_path() / (".ostrel-part-" + sig + ".jpg");
    EXPECT_NE(runs.find("-y -protocol_whitelist file -f mov -i file:" + (src / "a.mp4").string() +
                        " -vf fps=1,format=rgb24 -f image2pipe -c:v ppm -hide_banner -loglevel error pipe:1"
                        " -vf tpad=stop_mode=clone:stop_duration=1.0,fps=12.0,scale=240:round(240*ih/iw/sar),tile=12x1"
                        " -frames:v 1 -qscale:v 4 " + part.string()),
              std::string::npos) << runs;
    EXPECT_NE(runs.find("fps=0.5,scale=240:round(240*ih/iw/sar),tile=12x1"), std::string::npos) << runs;
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2) << runs;
    const std::string all_runs = slurp(log());
    EXPECT_EQ(std::count(all_runs.begin(), all_runs.end(), '\n'), 2) << all_runs;  // nothing else ran ffmpeg
    EXPECT_FALSE(fs::exists(part));

    // The cache file holds what memory holds, under the current descriptor.
    auto cached = ws::npy_decode(slurp(npy(sig)));
    ASSERT_TRUE(cached);
    EXPECT_TRUE(same_bits(*cached, b().fp.at("a.mp4")));
    EXPECT_EQ(slurp(*b().fpdir / "descriptor.txt"), core::default_extractor().version());

    // The frame decoder that stays up gives the same record, fingerprint and
    // sheet, and no ffmpeg runs.
    ScopedEnv decoder("OSTREL_DECODER", "");
    if (!core::decoder_program()) GTEST_SKIP() << "frame decoder not built";
    const std::string sheet_bytes = slurp(sheet(sig));
    fs::remove(sheet(sig));
    fs::remove(log());
    b().meta = json::object();
    b().fp.clear();
    EXPECT_EQ(b()._ingest(src / "a.mp4", false, false), "a.mp4");
    EXPECT_EQ(b().meta["a.mp4"].dump(), expected.dump());
    EXPECT_TRUE(same_bits(*cached, b().fp.at("a.mp4")));
    EXPECT_EQ(slurp(sheet(sig)), sheet_bytes);
    EXPECT_FALSE(fs::exists(log()));
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(IngestTest, UnchangedClipReusesItsSheetTouchedClipGetsNewFiles) {
    make_clip(src / "a.mp4", 2);
    open();
    auto path_env = wrap_ffmpeg();
    b()._ingest(src / "a.mp4", false, false);
    const std::string sig = b().meta["a.mp4"]["sig"];
    // The inode number tells a replaced file from an untouched one; size and content would be the
    // same either way.
    struct stat before {};
    ASSERT_EQ(::stat(npy(sig).c_str(), &before), 0);

    // Emptied so that sheet_runs shows the second ingest alone.
    fs::remove(log());
    b().meta = json::object();
    b()._ingest(src / "a.mp4", false, false);
    EXPECT_EQ(b().meta["a.mp4"]["sig"], sig);
    EXPECT_EQ(sheet_runs(), "");  // no ffmpeg run for the sheet
    struct stat after {};
    ASSERT_EQ(::stat(npy(sig).c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // the cache file was written afresh

    // The signature counts whole seconds, so ten more give a new one, and with it new names for
    // the sheet and the cache file.
    fs::last_write_time(src / "a.mp4", fs::last_write_time(src / "a.mp4") + std::chrono::seconds(10));
    b().meta = json::object();
    b()._ingest(src / "a.mp4", false, false);
    const std::string sig2 = b().meta["a.mp4"]["sig"];
    EXPECT_NE(sig2, sig);
    EXPECT_TRUE(fs::exists(sheet(sig2)));
    EXPECT_TRUE(fs::exists(npy(sig2)));
    EXPECT_TRUE(fs::exists(sheet(sig)));  // old files remain
    EXPECT_TRUE(fs::exists(npy(sig)));
}

TEST_F(IngestTest, SheetThatCannotBeMadeGivesDefaults) {
    make_clip(src / "a.mp4", 2);
    open();
    auto path_env = wrap_ffmpeg();
    ScopedEnv ffmpeg_runs("OSTREL_DECODER", "ffmpeg");
    ScopedEnv fail("FAIL_SHEET", "1");
    b()._ingest(src / "a.mp4", false, false);
    EXPECT_EQ(b().meta["a.mp4"]["cols"], 1);
    EXPECT_EQ(b().meta["a.mp4"]["aspect"], 0.56);
    EXPECT_EQ(b().meta["a.mp4"]["frame"], 0);
    EXPECT_NE(sheet_runs(), "");
}

// A clip ffmpeg cannot read fails with the same short reason as before and
// leaves no sheet (nor a half-made one) behind.
TEST_F(IngestTest, UnreadableClipsFailWithTheirReasonAndLeaveNoSheet) {
    ostrel::test::write_text(src / "text.mp4", "this is not a video");
    core::run_process({core::_find_ffmpeg(), "-v", "error", "-f", "lavfi", "-i", "sine=d=1", (src / "sound.mp4").string()});
    open();
    for (const auto& [name, reason] : {std::pair{"text.mp4", "不是视频文件"}, {"sound.mp4", "没有画面"}}) {
        try {
            b()._ingest(src / name, false, false);
            ADD_FAILURE() << name;
        } catch (const core::ClipError& e) {
            EXPECT_STREQ(e.what(), reason) << name;
        }
    }
    EXPECT_TRUE(fs::is_empty(*b().sprites));
}

// The sheet's rate is foreseen from the header's length; when the frames
// come out otherwise (here the header says 3 s, the picture lasts 1 s) the
// sheet is made again from the frame count, as its own run made it.
TEST_F(IngestTest, SheetFollowsTheFrameCountWhenTheLengthMisleads) {
    make_clip(src / "a.mp4", 1, ostrel::test::ClipOptions{}.with_audio());
    core::run_process({core::_find_ffmpeg(), "-v", "error", "-i", (src / "a.mp4").string(), "-f", "lavfi", "-i",
                       "sine=d=3", "-map", "0:v", "-map", "1:a", "-c:v", "copy", (src / "b.mp4").string()});
    open();
    auto path_env = wrap_ffmpeg();
    // With ffmpeg runs, and with the frame decoder (which makes the foreseen
    // sheet in its own decode, so only the one made again is an ffmpeg run).
    for (const char* decoder : {"ffmpeg", ""}) {
        ScopedEnv use("OSTREL_DECODER", decoder);
        fs::remove(log());
        for (const auto& e : fs::directory_iterator(*b().sprites)) fs::remove(e.path());
        b().meta = json::object();
        b()._ingest(src / "b.mp4", false, false);
        EXPECT_EQ(b().meta["b.mp4"]["seconds"], 1);
        EXPECT_EQ(b().meta["b.mp4"]["cols"], 12);
        const std::string runs = sheet_runs();
        const bool foreseen_by_ffmpeg = runs.find("fps=4.0,scale=240:round(240*ih/iw/sar),tile=12x1") != std::string::npos;
        EXPECT_EQ(foreseen_by_ffmpeg, !core::decoder_program()) << runs;                   // foreseen: 3 frames
        EXPECT_NE(runs.find("fps=12.0,scale=240:round(240*ih/iw/sar),tile=12x1"), std::string::npos) << runs;  // made again: 1 frame
    }
}

// The mean brightness (0 to 255) of each 240-pixel place of a sheet.
std::vector<double> place_brightness(const std::string& jpeg) {
    tjhandle t = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
    std::vector<double> out;
    if (tjDecompressHeader3(t, bytes, jpeg.size(), &w, &h, &sub, &space) == 0) {
        std::vector<unsigned char> gray(static_cast<size_t>(w) * h);
        if (tjDecompress2(t, bytes, jpeg.size(), gray.data(), w, 0, h, TJPF_GRAY, 0) == 0) {
            for (int x0 = 0; x0 + 240 <= w; x0 += 240) {
                double sum = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = x0; x < x0 + 240; ++x) sum += gray[static_cast<size_t>(y) * w + x];
                out.push_back(sum / (240.0 * h));
            }
        }
    }
    tjDestroy(t);
    return out;
}

// Every place of a sheet shows a frame of the clip, also where the length
// rounds up to a frame count whose twelve samples would run past its end
// (3.5 s sample four frames; twelve at three a second reach 3.67 s), and
// the frame decoder and an ffmpeg run make the same sheet.
TEST_F(IngestTest, EverySheetFrameLiesInsideTheClip) {
    const double lengths[] = {3.5, 2.6, 5.45};
    for (double seconds : lengths) make_clip(src / ("c" + std::to_string(seconds) + ".mp4"), seconds);
    open();
    for (double seconds : lengths) {
        const fs::path clip = src / ("c" + std::to_string(seconds) + ".mp4");
        const std::string sig = Backend::_sig(clip);
        std::vector<std::string> made;
        for (const char* decoder : {"ffmpeg", ""}) {
            ScopedEnv use("OSTREL_DECODER", decoder);
            fs::remove(sheet(sig));
            b().meta = json::object();
            b()._ingest(clip, false, false);
            EXPECT_EQ(b().meta[clip.filename().string()]["cols"], 12) << seconds;
            made.push_back(slurp(sheet(sig)));
            const auto light = place_brightness(made.back());
            ASSERT_EQ(light.size(), 12u) << seconds;
            for (size_t k = 0; k < light.size(); ++k)
                EXPECT_GT(light[k], 40.0) << seconds << " s, frame " << k + 1 << (*decoder ? " (ffmpeg)" : " (decoder)");
        }
        EXPECT_TRUE(made[0] == made[1]) << seconds;
    }
}

TEST_F(IngestTest, SheetSizes) {
    open();
    struct Case {
        int w, h;
        int cols;
        double aspect;
    };
    // Columns are the width over 240, with halves going to the even number: 360 gives 1.5 and 600
    // gives 2.5, both 2, while 100 gives 0.42, which rounds to 0 and is raised to 1. The aspect is
    // the height over 240, so 24 gives 0.1 at either width.
    const Case cases[] = {
        {2880, 135, 12, 0.5625},
        {360, 24, 2, 0.1},  // 1.5 goes to 2
        {600, 24, 2, 0.1},  // 2.5 goes to 2
        {100, 48, 1, 0.2},  // at least 1
    };
    ScopedEnv no_tools("PATH", (root() / "empty").string());  // an existing sheet needs no ffmpeg
    int n = 0;
    for (const auto& c : cases) {
        const std::string sig = "000000000000000" + std::to_string(n++);
        // The sheet is in place under its signature before the call, so _make_sprite measures it
        // and does not need the clip, which is missing on purpose.
        spill(sheet(sig), jpeg_of(c.w, c.h));
        auto [cols, aspect] = b()._make_sprite(sig, src / "missing.mp4", 4);
        EXPECT_EQ(cols, c.cols) << c.w;
        EXPECT_DOUBLE_EQ(aspect, c.aspect) << c.w;
    }
}

TEST_F(IngestTest, UnreadableSheetIsMadeAgain) {
    make_clip(src / "a.mp4", 1);
    open();
    // A file under the right name is not enough: it must read as a JPEG to be reused.
    spill(sheet("abcdefabcdefabcd"), "not a jpeg");
    auto [cols, aspect] = b()._make_sprite("abcdefabcdefabcd", src / "a.mp4", 1);
    EXPECT_EQ(cols, 12);
    EXPECT_DOUBLE_EQ(aspect, 0.5625);
    EXPECT_TRUE(ws::jpeg_size(sheet("abcdefabcdefabcd")));
}

TEST_F(IngestTest, SheetsFromSeveralThreads) {
    for (int i = 0; i < 3; ++i) {
        std::string name = "c";  // built step by step: GCC 12 warns falsely on "c" + string
        name += std::to_string(i);
        name += ".mp4";
        make_clip(src / name, 1 + i);
    }
    open();
    // Sized before the threads start: each one writes its own slot, so no lock is needed, and the
    // slots are read after the joins.
    std::vector<std::pair<int, double>> results(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            const fs::path clip = src / ("c" + std::to_string(i) + ".mp4");
            results[static_cast<size_t>(i)] = b()._make_sprite(Backend::_sig(clip), clip, 1 + i);
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        EXPECT_EQ(r.first, 12);
        EXPECT_DOUBLE_EQ(r.second, 0.5625);
    }
}

TEST_F(IngestTest, MissingFfmpegForTheSheetLeavesNoRecord) {
    // An ffmpeg in these places can be found without PATH, and the call below would then not fail
    // as expected.
    for (const char* p : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg"})
        if (fs::exists(p)) GTEST_SKIP() << "ffmpeg found at " << p;
    spill(src / "a.mp4", "not really a clip");
    open();
    ScopedEnv no_tools("PATH", (root() / "empty").string());
    // The fingerprint is passed in ready-made, so the missing ffmpeg is first met at the sheet.
    // Cache file and memory copy are written before that and the record after it, so a failure
    // here leaves the first two without a record.
    EXPECT_THROW(b()._ingest_with(src / "a.mp4", counting(3, dim()), 4, false, false),
                 core::RuntimeError);
    EXPECT_TRUE(fs::exists(npy(Backend::_sig(src / "a.mp4"))));
    EXPECT_TRUE(b().fp.count("a.mp4"));
    EXPECT_FALSE(b().meta.contains("a.mp4"));
}

TEST_F(IngestTest, FingerprintLookup) {
    spill(src / "a.mp4", "x");
    spill(src / "lib" / "b.mp4", "x");
    open();
    const Fingerprint f = counting(3, dim());
    b()._ingest_with(src / "a.mp4", f, 4, false, false);
    const std::string sig = b().meta["a.mp4"]["sig"];

    // Forgets the copy in memory first, so the answer has to come from the cache file.
    auto fresh = [&] {
        b().fp.clear();
        return b()._get_fp("a.mp4");
    };
    ASSERT_TRUE(fresh());
    EXPECT_TRUE(same_bits(*b()._get_fp("a.mp4"), f));
    EXPECT_TRUE(b().fp.count("a.mp4"));  // kept in memory after the first read

    const std::string bytes = slurp(npy(sig));
    fs::remove(npy(sig));
    EXPECT_FALSE(fresh());
    EXPECT_FALSE(b().fp.count("a.mp4"));
    spill(npy(sig), bytes);  // a miss is not remembered
    EXPECT_TRUE(fresh());

    // 100 bytes end inside the 128-byte header.
    spill(npy(sig), bytes.substr(0, 100));
    EXPECT_FALSE(fresh());
    spill(npy(sig), ws::npy_encode(counting(3, dim() + 1)));  // another vector length
    EXPECT_FALSE(fresh());
    spill(npy(sig), bytes);
    // The cache file is whole again, but the descriptor note now disagrees, and further down it is
    // missing. Both count as a miss, since vectors of another or unknown descriptor cannot be
    // compared with current ones.
    spill(*b().fpdir / "descriptor.txt", "another-descriptor");
    EXPECT_FALSE(fresh());
    fs::remove(*b().fpdir / "descriptor.txt");
    EXPECT_FALSE(fresh());
    EXPECT_FALSE(b()._get_fp("nobody.mp4"));

    // A clip outside the listing level keeps its path below the source folder.
    b()._ingest_with(src / "lib" / "b.mp4", f, 4, false, false);
    EXPECT_EQ(b().meta["b.mp4"]["rel"], "lib/b.mp4");
}

TEST_F(IngestTest, NewDescriptorVersionClearsOldCacheFiles) {
    spill(src / "a.mp4", "x");
    open();
    spill(*b().fpdir / "descriptor.txt", "old-descriptor");
    spill(*b().fpdir / "0123456789abcdef.npy", ws::npy_encode(counting(3, dim())));
    // The old clip keeps its record, so its lookup can fail later just because its cache file is
    // gone. The clearing has to come before the new file is written, or a.mp4 would lose its own.
    b().meta["old.mp4"] = testing_ws::clip_record("0123456789abcdef", "old.mp4");
    b()._ingest_with(src / "a.mp4", counting(3, dim()), 4, false, false);
    EXPECT_FALSE(fs::exists(*b().fpdir / "0123456789abcdef.npy"));
    EXPECT_EQ(slurp(*b().fpdir / "descriptor.txt"), core::default_extractor().version());
    EXPECT_FALSE(b()._get_fp("old.mp4"));
    EXPECT_TRUE(b()._get_fp("a.mp4"));
}

TEST_F(IngestTest, NamesThatAreNotUtf8AreLeftOut) {
    spill(src / "ok.mp4", "x");
    // The byte 0xff occurs in no valid UTF-8 text, and a name with it cannot be written as JSON.
    // The clip is left out of the listing and refused on ingest; the final _persist shows that the
    // records can still be saved.
    spill(src / "bad\xff.mp4", "x");
    spill(src / "notes.txt", "x");
    EXPECT_TRUE(b()._source_videos().empty());  // no project open
    open();
    auto clips = b()._source_videos();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0], src / "ok.mp4");
    EXPECT_EQ(call("open_project", {id})["count"], 1);
    EXPECT_THROW(b()._ingest_with(src / "bad\xff.mp4", counting(3, dim()), 1, false, false),
                 core::ValueError);
    EXPECT_FALSE(b().meta.contains("bad\xff.mp4"));
    EXPECT_NO_THROW(b()._persist());
}

// The cover thumbnail is made at the size the project list shows it (no
// small clip blown up), small on disk, and from clips across the folder:
// two batches that begin with the same clip still get covers of their own.
TEST_F(IngestTest, CoverThumbnailAtCreation) {
    make_clip(src / "a.mp4", 2);
    json view = call("create_project", {src.string(), "Shots"});
    const std::string pid = view["id"];
    EXPECT_EQ(view["thumb"], "projthumbs/" + pid + ".jpg");
    auto size = ws::jpeg_size(b().thumbs_dir() / (pid + ".jpg"));
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, 400);
    EXPECT_EQ(size->second, 224);
    json opened = call("open_project", {pid});
    EXPECT_EQ(opened["count"], 1);
    EXPECT_EQ(opened["empty"], true);

    std::vector<std::string> covers;
    for (const char* other : {"smptebars", "mandelbrot"}) {
        const fs::path batch = folder(std::string("batch-") + other);
        make_clip(batch / "take_01.mp4", 1);  // the same first clip
        for (int k = 2; k <= 5; ++k)
            make_clip(batch / ("take_0" + std::to_string(k) + ".mp4"), 1, ostrel::test::ClipOptions{}.with_source(other));
        const std::string made = call("create_project", {batch.string(), other})["id"];
        const fs::path cover = b().thumbs_dir() / (made + ".jpg");
        ASSERT_TRUE(ws::jpeg_size(cover));
        EXPECT_EQ(ws::jpeg_size(cover)->first, 400);
        EXPECT_LT(fs::file_size(cover), 40u * 1024);
        covers.push_back(slurp(cover));
    }
    EXPECT_NE(covers[0], covers[1]);
}

}  // namespace
}  // namespace ostrel
