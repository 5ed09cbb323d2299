#pragma once
// What the frame decoder (a helper process that stays up and decodes clip
// after clip) and its caller say to each other over its standard input and
// output. All numbers are 32-bit, in the byte order of this machine: both
// ends are programs of the same build.
//
// A request: a count of fields, then each field as its length and its bytes.
// The answer: frames, each 'F', width, height and the RGB rows, then 'E'
// and the clip's status. A request the helper cannot parse ends it.
#include <cstdint>

namespace ostrel::core::decode_protocol {

// The fields of a request, in order.
enum Field : std::uint32_t {
    INPUT = 0,         // the clip's path
    THREADS,           // decoding threads, "0" for the decoder's own choice
    FRAME_FILTER,      // filter chain of the frames sent back (ends in rgb24); it begins with
                       // its sampling ("fps=N,"), which a clip too short for one sample skips
                       // for its first picture
    SHEET_FILTER,      // filter chain of an extra picture, or empty
    SHEET_FILE,        // where that picture goes, as a JPEG
    SHEET_QSCALE,      // its JPEG quantiser scale
    FIELD_COUNT
};

inline constexpr char FRAME = 'F';
inline constexpr char END = 'E';

// How a clip ended.
enum Status : std::uint32_t {
    OK = 0,
    CANNOT_OPEN = 1,  // missing, unreadable, no decoder, or mostly undecodable
    NOT_VIDEO = 2,    // not a container the demuxers know
    NO_PICTURE = 3,   // no video stream, or nothing decoded
    PICTURE = 4,      // a still picture, not a clip
    NOT_A_FILE = 5,   // a folder, a pipe, a device: no regular file
};

// Largest field accepted (a path or a filter chain is far shorter).
inline constexpr std::uint32_t MAX_FIELD = 1u << 16;

}  // namespace ostrel::core::decode_protocol
