/*
 * Gives test suites scratch folders, short generated clips and file access. Clips and re-encodes
 * are built as argument lists for core::run_process, and a nonzero exit becomes an exception
 * carrying the tool's error text, so a test stops during setup instead of failing later on a
 * missing clip. The functions keep no state between calls; a TempDir owns one path from
 * construction until its destructor deletes the tree.
 */
#include "support/test_support.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/discovery.hpp"
#include "core/process.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::test {

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and path_ is
    // taken from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "ostrel-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code ec2;
        // Runs before the iterator steps into the folder, which it may be unable to list
        // otherwise. Links are skipped because permissions follows them and could change a folder
        // outside the tree.
        if (it->is_directory(ec2) && !it->is_symlink(ec2))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
    }
    fs::remove_all(path_, ec);
}

void make_clip(const fs::path& path, double seconds, const ClipOptions& o) {
    // Starts or continues the source's option list: testsrc2 becomes testsrc2=size=160x90:rate=10,
    // while color=c=red becomes color=c=red:size=160x90:rate=10.
    const std::string sep = o.source.find('=') == std::string::npos ? "=" : ":";
    std::ostringstream dur;
    dur << seconds;
    std::vector<std::string> argv = {core::_find_ffmpeg(), "-y", "-hide_banner", "-loglevel", "error",
                                     "-f", "lavfi", "-i",
                                     o.source + sep + "size=" + o.size + ":rate=" + std::to_string(o.rate)};
    if (o.audio) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"});
    }
    // -t stands after the inputs, so it limits the output; the generated sources have no end of
    // their own.
    argv.insert(argv.end(), {"-t", dur.str()});
    if (!o.filters.empty()) argv.insert(argv.end(), {"-vf", o.filters});
    argv.insert(argv.end(), {"-pix_fmt", "yuv420p"});
    for (const auto& [key, value] : o.metadata) argv.insert(argv.end(), {"-metadata", key + "=" + value});
    argv.push_back(path.string());
    auto res = core::run_process(argv);
    if (res.exit_code != 0)
        throw std::runtime_error("make_clip " + path.string() + " failed: " + res.err);
}

void reencode(const fs::path& src, const fs::path& dst, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {core::_find_ffmpeg(), "-y", "-hide_banner", "-loglevel", "error", "-i", src.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dst.string());
    auto res = core::run_process(argv);
    if (res.exit_code != 0) throw std::runtime_error("reencode " + dst.string() + " failed: " + res.err);
}

void write_text(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::vector<std::string>> read_csv(const fs::path& file) {
    // utf-8-sig drops a byte order mark, and newline='' leaves line breaks inside quoted fields to
    // the csv module.
    const auto r = core::run_process(
        {"python3", "-c",
         "import csv, json, sys\n"
         "with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:\n"
         "    print(json.dumps(list(csv.reader(f))))\n",
         file.string()});
    if (r.exit_code != 0) throw std::runtime_error("reading " + file.string() + " as CSV failed: " + r.err);
    return nlohmann::json::parse(r.out).get<std::vector<std::vector<std::string>>>();
}

}  // namespace ostrel::test
