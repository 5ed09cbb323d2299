// The frame descriptor's contract: one fixed length for every image, the same
// vector for the same image, finite values, and a RuntimeError (never a
// crash) for a file that is not a readable JPEG.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/features/dsift_vlad.hpp"
#include "core/features/embedded.hpp"
#include "core/features/extractor.hpp"
#include "core/features/npy.hpp"

namespace fs = std::filesystem;
using ostrel::core::default_extractor;
using ostrel::core::RuntimeError;

namespace {

// Owns one fresh folder and deletes it with its contents at the end of the scope. Copying is
// disabled because two owners would delete the same folder.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, and the
        // path can be taken only after the call.
        std::string templ = (fs::temp_directory_path() / "ostrel_feat_XXXXXX").string();
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        // The overload with an error code does not report a failed removal by throwing, which in a
        // destructor would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Runs ffmpeg with `args` (no shell), quietly; true on exit status 0.
bool run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of `all`, which must therefore stay unchanged until
    // execvp. The list ends with a null pointer, as execvp requires.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execvp(argv[0], argv.data());
        // Reached only if ffmpeg could not be started. _exit skips the exit handlers and stream
        // buffers inherited from the test process; 127 then counts as a failure below.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return false;
    // A child killed by a signal has no exit status, so it counts as a failure too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One JPEG frame of a synthetic source at the given size.
fs::path make_jpeg(const fs::path& dir, const std::string& source, int w, int h) {
    // The name uses the source up to its first "=": "color=c=gray" at 320x240 becomes
    // color_320x240.jpg. Without an "=" find gives npos and substr keeps the whole name.
    const fs::path out = dir / (source.substr(0, source.find('=')) + "_" + std::to_string(w) + "x" +
                                std::to_string(h) + ".jpg");
    // In a filter description the first option follows "=" and further ones follow ":", so this
    // gives "testsrc2=size=640x360" but "color=c=gray:size=320x240".
    const std::string src = source + (source.find('=') == std::string::npos ? "=" : ":") + "size=" + std::to_string(w) + "x" + std::to_string(h);
    if (!run_ffmpeg({"-f", "lavfi", "-i", src, "-frames:v", "1", "-qscale:v", "2", out.string()}))
        throw std::runtime_error("ffmpeg could not make " + out.string());
    return out;
}

// The temporary stream is closed at the end of the statement, so the bytes are written out before
// the caller opens the file.
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& p) {
    // Binary mode and stream buffer iterators keep every byte; formatted reading would skip white
    // space.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(Features, FixedLengthForEverySizeAndAspect) {
    TempDir tmp;
    const auto& ex = default_extractor();
    ASSERT_GT(ex.dim(), 0);
    struct Case {
        std::string source;
        int w, h;
    };
    const std::vector<Case> cases = {
        {"testsrc2", 640, 360}, {"testsrc2", 360, 640}, {"testsrc2", 480, 480},
        {"mandelbrot", 1920, 1080}, {"testsrc2", 96, 54}, {"testsrc2", 16, 16},
        {"color=c=gray", 320, 240},  // flat: no gradient, one colour
        {"testsrc2", 2000, 100},     // extreme aspect ratio
        {"testsrc2", 17, 31},        // odd sizes, smaller than a scaling step
    };
    for (const auto& c : cases) {
        // Names the source and size in a failure message, since the loop's assertions do not tell
        // which case they belong to.
        SCOPED_TRACE(c.source + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        const fs::path img = make_jpeg(tmp.path(), c.source, c.w, c.h);
        const std::vector<float> v = ex.describe(img);
        ASSERT_EQ(static_cast<int>(v.size()), ex.dim());
        // The flat image matters most here: with no gradient, dividing by a zero length would show
        // up as NaN.
        for (float x : v) ASSERT_TRUE(std::isfinite(x));
    }
}

TEST(Features, SameImageSameVectorAndDistinctImagesDiffer) {
    TempDir tmp;
    const auto& ex = default_extractor();
    const fs::path a = make_jpeg(tmp.path(), "testsrc2", 320, 180);
    const fs::path b = make_jpeg(tmp.path(), "mandelbrot", 320, 180);
    // The same bytes under another name: the vector must depend on the content, not on the path.
    const fs::path a2 = tmp.path() / "copy.jpg";
    fs::copy_file(a, a2);
    const auto va = ex.describe(a);
    // Exact comparison without a tolerance, so the computation has to be repeatable to the last
    // bit.
    EXPECT_EQ(va, ex.describe(a));
    EXPECT_EQ(va, ex.describe(a2));
    EXPECT_NE(va, ex.describe(b));
    EXPECT_FALSE(ex.version().empty());
}

TEST(Features, UnreadableImagesThrowRuntimeError) {
    TempDir tmp;
    const auto& ex = default_extractor();
    const std::string good = read_bytes(make_jpeg(tmp.path(), "testsrc2", 320, 180));
    // Makes sure the 200-byte cut below really removes most of the file.
    ASSERT_GT(good.size(), 1000u);
    std::string flipped = good;  // entropy-coded data scrambled after the headers
    // Starts halfway, past the headers, and changes every seventh byte. The last two, the JPEG end
    // marker, stay whole, so the file still looks complete.
    for (std::size_t i = flipped.size() / 2; i < flipped.size() - 2; i += 7) flipped[i] ^= 0x5a;
    struct Case {
        std::string name, bytes;
    };
    const std::vector<Case> cases = {
        {"empty.jpg", ""},
        {"text.jpg", "this is not an image"},
        {"header_only.jpg", good.substr(0, 200)},
        {"truncated.jpg", good.substr(0, good.size() / 2)},
        {"scrambled.jpg", flipped},
        {"png_bytes.jpg", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = tmp.path() / c.name;
        write_bytes(p, c.bytes);
        // Two outcomes pass: a vector of the right length, or a RuntimeError with a message.
        // Another type of exception escapes the catch and fails the test.
        try {
            const auto v = ex.describe(p);
            // A damaged stream libjpeg-turbo decodes without complaint is
            // acceptable only if it still gives a well-formed vector.
            ASSERT_EQ(static_cast<int>(v.size()), ex.dim());
        } catch (const RuntimeError& e) {
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
    // These certainly cannot be decoded.
    for (const char* name : {"empty.jpg", "text.jpg", "header_only.jpg", "truncated.jpg"})
        EXPECT_THROW(ex.describe(tmp.path() / name), RuntimeError) << name;
    // A path that cannot be read as a file gives the same exception type as bad content, so a
    // caller needs one handler.
    EXPECT_THROW(ex.describe(tmp.path() / "missing.jpg"), RuntimeError);
    EXPECT_THROW(ex.describe(tmp.path()), RuntimeError);  // a folder
}

TEST(Features, EmbeddedConstantsMatchTheirShapes) {
    using namespace ostrel::core::features;
    const MatrixRM codebook = parse_npy(embedded_codebook(), "codebook");
    const MatrixRM mean = parse_npy(embedded_mean(), "mean");
    const MatrixRM projection = parse_npy(embedded_projection(), "projection");
    EXPECT_GE(codebook.rows(), 2);
    EXPECT_EQ(codebook.cols(), SIFT_DIM);
    // The raw length is known only to an extractor, so one is built from the parsed constants
    // before the other shapes can be checked.
    DescriptorConstants c{codebook, mean, projection};
    const DsiftVladExtractor ex(c, "test");
    EXPECT_EQ(mean.rows(), 1);
    // The shapes have to chain: the mean is one row of raw length, and the projection takes raw
    // length in and gives dim() out.
    EXPECT_EQ(mean.cols(), ex.raw_dim());
    EXPECT_EQ(projection.cols(), ex.raw_dim());
    EXPECT_EQ(projection.rows(), default_extractor().dim());
    for (const MatrixRM* m : {&codebook, &mean, &projection}) EXPECT_TRUE(m->allFinite());
    // The version names the constants: stable for one build.
    EXPECT_EQ(default_extractor().version(), default_extractor().version());
    EXPECT_NE(default_extractor().version().find("dsift"), std::string::npos);
}

TEST(Features, NpyReaderRejectsMalformedData) {
    using namespace ostrel::core::features;
    // Six distinct values in two rows, so a mix-up of rows and columns would show in the
    // comparison.
    MatrixRM m(2, 3);
    m << 1, 2, 3, 4, 5, 6;
    const std::string good = npy_bytes(m);
    auto span_of = [](const std::string& s) {
        // The span only views the string. Passing a temporary, as further down, works because it
        // lives until the end of the full expression.
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(parse_npy(span_of(good), "t"), m);
    std::string f8 = good;
    // The replacement has the same length, so the type name is the one thing wrong with this file.
    f8.replace(f8.find("<f4"), 3, "<f8");
    // The data part is tried one 4-byte float short and one too long, so its size must fit the
    // shape exactly. The last entry states its length because the literal contains a zero byte, at
    // which the string would otherwise end.
    const std::vector<std::string> bad = {
        "", "NUMPY", good.substr(0, good.size() - 4), good + "xxxx", f8,
        std::string("\x93NUMPY\x01\x00\xff\x7f", 10),  // header longer than the file
    };
    for (const auto& b : bad) EXPECT_THROW(parse_npy(span_of(b), "t"), RuntimeError) << b.size();

    // The shape text, replaced in place (same length, so the header stays valid).
    auto with_shape = [&](const std::string& shape) {
        // Expects exactly six characters; shorter shapes are padded with blanks, as in "(2,3) ".
        std::string b = good;
        b.replace(b.find("(2, 3)"), 6, shape);
        return b;
    };
    EXPECT_EQ(parse_npy(span_of(with_shape("(2,3) ")), "t"), m);
    const MatrixRM flat = parse_npy(span_of(with_shape("(6,)  ")), "t");  // one-dimensional: one row
    EXPECT_EQ(flat.rows(), 1);
    EXPECT_EQ(flat.cols(), 6);
    // The last one is well formed but asks for nine values where the data holds six. The others
    // are bad syntax or a zero dimension.
    for (const char* shape : {"(2; 3)", "(, 3) ", "(0, 3)", "(2, 3 ", "(a, 3)", "(3, 3)"})
        EXPECT_THROW(parse_npy(span_of(with_shape(shape)), "t"), RuntimeError) << shape;
}
