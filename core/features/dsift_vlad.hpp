#pragma once
// The default frame descriptor: dense RootSIFT aggregated by VLAD plus a
// grid of colour histograms, projected to a few directions learned so that
// frames of one shot come out close (see dsift_vlad.cpp for the layout).
#include <Eigen/Core>
#include <string>

#include "core/features/detail_points.hpp"
#include "core/features/extractor.hpp"
#include "core/features/image.hpp"
#include "core/features/npy.hpp"
#include "core/features/vlad.hpp"

namespace ostrel::core::features {

// The fixed choices of the descriptor (not learned).
struct DescriptorLayout {
    DsiftParams sift;                  // bin sizes 4/6/8 px, step 6 px
    long work_pixels = 256L * 144L;    // working frame: about this many pixels
    int min_side = 48;                 // ... and at least this many per side
    int colour_grid = 1;               // HSV histograms on a grid x grid layout
    ColourBins colour_bins{8, 3, 3, true};  // 8 hue x 3 saturation x 3 value, soft
    float colour_weight = 0.5f;        // length of the colour block
};

struct DescriptorConstants {
    Codebook codebook;      // K x 128 VLAD centres
    Eigen::RowVectorXf mean;  // raw mean removed before projecting (raw dim)
    MatrixRM projection;    // out dim x raw dim; empty: the raw vector is the output
};

// Buffers of one thread's descriptor work, kept from frame to frame: the
// working images are a few megabytes, and making them afresh for every frame
// costs more than the arithmetic.
struct FrameWorkspace {
    std::vector<std::uint8_t> file;
    RgbImage image;
    std::array<Plane, 3> rgb, rgb_tmp;
    Plane gray;
    DsiftScratch sift_scratch;
    SiftMatrix sift;
    std::vector<SiftPoint> points;
    Eigen::MatrixXf scores;
    Eigen::VectorXi nearest;
    Plane small, small_tmp;
};

class DsiftVladExtractor final : public FrameExtractor {
public:
    DsiftVladExtractor(DescriptorConstants constants, std::string version, DescriptorLayout layout = {});

    std::vector<float> describe(const std::filesystem::path& image) const override;
    std::vector<float> describe_rgb(const RgbImage& frame) const override;
    std::vector<float> describe_rgb(const RgbImage& frame, FrameDetail* detail) const override;
    std::optional<FramePoints> detail_points(const FrameDetail& detail) const override;
    std::pair<int, int> frame_size_for(int w, int h) const override {
        return reduced_size(w, h, l_.min_side, l_.work_pixels);
    }
    int dim() const override;
    std::string version() const override { return version_; }

    // The steps of describe, for the tools that learn the constants.
    std::vector<float> describe_image(const RgbImage& img) const;
    Eigen::RowVectorXf raw(const RgbImage& img) const;
    void raw(const RgbImage& img, FrameWorkspace& ws, Eigen::RowVectorXf& out, FrameDetail* detail = nullptr) const;
    // The points a frame keeps (from what raw left in `detail`), its coarser
    // patterns found now.
    FramePoints frame_points(const FrameDetail& detail, FrameWorkspace& ws) const;
    std::vector<float> project(const Eigen::RowVectorXf& raw) const;
    int raw_dim() const;
    const DescriptorConstants& constants() const { return c_; }
    const DescriptorLayout& layout() const { return l_; }
    // Decodes at about the working size (libjpeg-turbo scaling).
    void decode(const std::filesystem::path& image, FrameWorkspace& ws) const;

private:
    void keep_detail(int w, int h, FrameWorkspace& ws, FrameDetail& d) const;

    DescriptorConstants c_;
    DescriptorLayout l_;
    DetailLayout detail_;
    DetailCoder coder_;
    std::string version_;
};

}  // namespace ostrel::core::features
