/*
 * Places six .npy files in the program's read-only data at build time and hands out their bytes as
 * spans. For each file the macro emits assembler code with a begin and an end label and declares
 * both to C++; the accessors pair the two labels. Nothing is copied or parsed here, so the spans
 * hold the raw file contents and stay valid for the whole run.
 */
#include "core/features/embedded.hpp"

// Each file is included byte for byte by the assembler; the build passes the
// data folder as OSTREL_FEATURE_DATA_DIR and rebuilds this file when a data
// file changes.
#ifndef OSTREL_FEATURE_DATA_DIR
#error "OSTREL_FEATURE_DATA_DIR must name the folder of the descriptor constants"
#endif

#define OSTREL_STR2(x) #x
#define OSTREL_STR(x) OSTREL_STR2(x)
// The folder macro must be a string literal, since it is joined with its neighbours into one path.
// The push and pop restore whatever section the compiler was writing to. Labels are global, so
// each sym must be unique in the program. The data starts on a 64-byte boundary, and the zero byte
// after the end label is not part of the span.
#define OSTREL_EMBED(sym, file)                                          \
    __asm__(".pushsection .rodata\n"                                     \
            ".balign 64\n"                                               \
            ".globl " #sym "_begin\n" #sym "_begin:\n"                   \
            ".incbin \"" OSTREL_FEATURE_DATA_DIR "/" file "\"\n"         \
            ".globl " #sym "_end\n" #sym "_end:\n"                       \
            ".byte 0\n"                                                  \
            ".popsection\n");                                            \
    extern "C" const std::uint8_t sym##_begin[];                         \
    extern "C" const std::uint8_t sym##_end[];

OSTREL_EMBED(ostrel_feat_codebook, "codebook.npy")
OSTREL_EMBED(ostrel_feat_mean, "mean.npy")
OSTREL_EMBED(ostrel_feat_projection, "projection.npy")
OSTREL_EMBED(ostrel_feat_total, "total.npy")
OSTREL_EMBED(ostrel_feat_within, "within.npy")
OSTREL_EMBED(ostrel_feat_counts, "counts.npy")

namespace ostrel::core::features {

std::span<const std::uint8_t> embedded_codebook() {
    // The length is the distance between the labels, so it follows the file's size at build time.
    return {ostrel_feat_codebook_begin, ostrel_feat_codebook_end};
}
std::span<const std::uint8_t> embedded_mean() { return {ostrel_feat_mean_begin, ostrel_feat_mean_end}; }
std::span<const std::uint8_t> embedded_projection() {
    return {ostrel_feat_projection_begin, ostrel_feat_projection_end};
}
std::span<const std::uint8_t> embedded_total() { return {ostrel_feat_total_begin, ostrel_feat_total_end}; }
std::span<const std::uint8_t> embedded_within() { return {ostrel_feat_within_begin, ostrel_feat_within_end}; }
std::span<const std::uint8_t> embedded_counts() { return {ostrel_feat_counts_begin, ostrel_feat_counts_end}; }

}  // namespace ostrel::core::features
