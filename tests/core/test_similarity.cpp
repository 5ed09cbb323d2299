// The similarity matrix against a plain double-precision computation, and
// the worked figures of the duration penalty.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "core/similarity.hpp"

using namespace ostrel::core;

namespace {

VideoInfo info(std::vector<std::vector<float>> rows, int frames) {
    VideoInfo v;
    v.fingerprint.resize(long(rows.size()), long(rows[0].size()));
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < rows[r].size(); ++c) v.fingerprint(long(r), long(c)) = rows[r][c];
    v.frame_count = frames;
    return v;
}

VideoInfo same_rows(std::vector<float> row, int frames) { return info({row, row, row}, frames); }

// The computation written out pair by pair in double precision.
SimMatrix naive(const std::vector<VideoInfo>& v) {
    const size_t n = v.size();
    const long segs = v[0].fingerprint.rows(), dim = v[0].fingerprint.cols();
    std::vector<std::vector<std::vector<double>>> x(n, std::vector<std::vector<double>>(size_t(segs)));
    for (size_t i = 0; i < n; ++i)
        for (long s = 0; s < segs; ++s)
            for (long d = 0; d < dim; ++d) x[i][size_t(s)].push_back(v[i].fingerprint(s, d));
    if (n >= 4)
        for (long s = 0; s < segs; ++s)
            for (long d = 0; d < dim; ++d) {
                double m = 0;
                for (size_t i = 0; i < n; ++i) m += x[i][size_t(s)][size_t(d)];
                for (size_t i = 0; i < n; ++i) x[i][size_t(s)][size_t(d)] -= m / double(n);
            }
    for (auto& clip : x)
        for (auto& r : clip) {
            double len = 0;
            for (double e : r) len += e * e;
            len = std::sqrt(len);
            if (len == 0) len = 1e-9;
            for (double& e : r) e /= len;
        }
    SimMatrix out(static_cast<long>(n), static_cast<long>(n));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            double c = 0;
            for (long s = 0; s < segs; ++s)
                for (long d = 0; d < dim; ++d) c += x[i][size_t(s)][size_t(d)] * x[j][size_t(s)][size_t(d)];
            c /= double(segs);
            const double di = v[i].frame_count, dj = v[j].frame_count;
            out(long(i), long(j)) = i == j ? 1.0 : c - 0.3 * (1 - std::min(di, dj) / std::max(di, dj));
        }
    return out;
}

std::vector<VideoInfo> random_infos(int n, int dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.f, 1.f);
    std::uniform_int_distribution<int> frames(1, 12);
    std::vector<VideoInfo> v;
    for (int i = 0; i < n; ++i) {
        std::vector<std::vector<float>> rows(3, std::vector<float>(size_t(dim)));
        for (auto& r : rows)
            for (auto& e : r) e = 0.5f + noise(gen);  // a shared offset, as one batch's look
        v.push_back(info(rows, frames(gen)));
    }
    return v;
}

}  // namespace

TEST(Similarity, WorkedFigures) {
    // Cosine 0.9 in every segment; frame counts decide the penalty.
    const float s = std::sqrt(1.0f - 0.81f);
    const std::tuple<int, int, double> cases[] = {{10, 5, 0.75}, {8, 10, 0.9 - 0.06}, {7, 7, 0.9}, {1, 100, 0.9 - 0.297}};
    for (auto [da, db, expected] : cases) {
        const std::vector<VideoInfo> v = {same_rows({1, 0}, da), same_rows({0.9f, s}, db)};
        const SimMatrix m = similarity_matrix(v);
        EXPECT_NEAR(m(0, 1), expected, 1e-6);
        EXPECT_EQ(m(0, 1), m(1, 0));
        EXPECT_EQ(m(0, 0), 1.0);
        EXPECT_EQ(m(1, 1), 1.0);
    }
}

TEST(Similarity, SmallListsAreNotCentred) {
    EXPECT_EQ(similarity_matrix(std::vector{same_rows({3, 4}, 2)}), SimMatrix::Constant(1, 1, 1.0));
    const std::vector<VideoInfo> v = {same_rows({1, 2}, 4), same_rows({1, 2}, 4), same_rows({-1, -2}, 4)};
    const SimMatrix m = similarity_matrix(v);
    EXPECT_NEAR(m(0, 1), 1.0, 1e-6);
    EXPECT_NEAR(m(0, 2), -1.0, 1e-6);
    EXPECT_NEAR(m(1, 2), -1.0, 1e-6);
}

TEST(Similarity, IdenticalFingerprintsCentreToZero) {
    std::vector<VideoInfo> v;
    for (int frames : {5, 5, 10, 5}) v.push_back(same_rows({0.25f, 1.5f, -2.f}, frames));
    const SimMatrix m = similarity_matrix(v);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const double expected = i == j ? 1.0 : (i == 2 || j == 2) ? -0.15 : 0.0;
            EXPECT_NEAR(m(i, j), expected, 1e-12) << i << "," << j;
        }
}

TEST(Similarity, RowsCentredAlreadyAreComparedAsTheyAre) {
    // Without centring, identical rows stay alike in a list of any size, and
    // every view of the rows gives the same values.
    std::vector<VideoInfo> v;
    for (int frames : {5, 5, 10, 5}) v.push_back(same_rows({0.25f, 1.5f, -2.f}, frames));
    const SimMatrix m = similarity_matrix(v, Centring::none);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(m(i, j), i == j ? 1.0 : (i == 2 || j == 2) ? 1.0 - 0.15 : 1.0, 1e-6) << i << "," << j;
    const auto r = random_infos(9, 16, 4);
    const SimMatrix all = similarity_matrix(r, Centring::none);
    EXPECT_EQ(similarity_matrix(std::vector{r[2], r[7]}, Centring::none)(0, 1), all(2, 7));
    EXPECT_EQ(similarity_row(r, 5, Centring::none), std::vector<double>(all.row(5).begin(), all.row(5).end()));
    const SimTriangle t = similarity_triangle(r, Centring::none);
    EXPECT_EQ(t(3, 8), all(3, 8));
}

TEST(Similarity, ZeroVectorsAndMeanRows) {
    // Clip 3's row 1 equals the mean of row 1 over the list: centred it is
    // a zero vector, which stays zero (no division by zero) and adds nothing
    // to segment 1 of any pair.
    // (Values exactly representable, so the float32 mean is exact too.)
    std::vector<VideoInfo> v = {info({{0, 0}, {0, 0}, {0, 0}}, 3), info({{1, 0}, {3, 0}, {0, 1}}, 3),
                                info({{0, 1}, {0, 3}, {1, 1}}, 3), info({{1, 1}, {1, 1}, {2, 0}}, 3)};
    const SimMatrix m = similarity_matrix(v);
    const SimMatrix ref = naive(v);
    EXPECT_EQ(m(3, 3), 1.0);
    // Clip 3 against the others: only segments 0 and 2 count (sum / 3).
    auto seg1_free = v;
    for (auto& c : seg1_free) c.fingerprint.row(1).setZero();
    const SimMatrix ref2 = naive(seg1_free);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(m(3, j), ref2(3, j), 1e-6) << j;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(m(i, j), ref(i, j), 1e-6) << i << "," << j;
}

TEST(Similarity, MatchesPlainComputation) {
    // 700 clips spans more than one block of rows of the products.
    for (auto [n, dim] : {std::pair{2, 3}, {3, 5}, {4, 4}, {9, 16}, {700, 12}}) {
        const auto v = random_infos(n, dim, unsigned(n * 31 + dim));
        const SimMatrix m = similarity_matrix(v);
        const SimMatrix ref = naive(v);
        ASSERT_EQ(m.rows(), n);
        double worst = 0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                worst = std::max(worst, std::abs(m(i, j) - ref(i, j)));
                ASSERT_EQ(m(i, j), m(j, i));
            }
        EXPECT_LT(worst, 1e-5) << "n=" << n;
        for (int i = 0; i < n; ++i) EXPECT_EQ(m(i, i), 1.0);
    }
}

TEST(Similarity, TriangleAndRowsAreTheMatrixBitForBit) {
    // Sizes around the widths of the product tiles and past a column chunk;
    // rows at both ends and inside.
    for (auto [n, dim] : {std::pair{1, 3}, {2, 5}, {3, 7}, {5, 16}, {37, 17}, {300, 9}}) {
        const auto v = random_infos(n, dim, unsigned(n * 7 + dim));
        const SimMatrix m = similarity_matrix(v);
        const SimTriangle t = similarity_triangle(v);
        ASSERT_EQ(t.n(), n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) ASSERT_EQ(t(i, j), m(i, j)) << n << ": " << i << "," << j;
        for (int k : {0, n / 2, n - 1}) {
            const std::vector<double> row = similarity_row(v, size_t(k));
            ASSERT_EQ(row.size(), size_t(n));
            for (int j = 0; j < n; ++j) ASSERT_EQ(row[size_t(j)], m(k, j)) << n << ": row " << k << ", " << j;
            std::vector<const VideoInfo*> held;
            for (const auto& i : v) held.push_back(&i);
            ASSERT_EQ(similarity_row(std::span<const VideoInfo* const>(held), size_t(k)), row);
        }
    }
    EXPECT_THROW(similarity_row(random_infos(3, 4, 1), 3), std::out_of_range);
}

TEST(Similarity, ATriangleFilledOnSeveralThreadsEqualsItsRows) {
    // Large enough to be shared between threads; rows at the ends and
    // around where the work is cut.
    const int n = 2100;
    const auto v = random_infos(n, 5, 11);
    const SimTriangle t = similarity_triangle(v);
    for (int k : {0, 1, 287, 599, 600, 601, 1199, 1200, 2098, 2099}) {
        const std::vector<double> row = similarity_row(v, size_t(k));
        for (int j = 0; j < n; ++j) ASSERT_EQ(t(k, j), row[size_t(j)]) << "row " << k << ", " << j;
    }
}

TEST(Similarity, RefusesEmptyAndMixedShapes) {
    EXPECT_THROW(similarity_matrix(std::vector<VideoInfo>{}), std::invalid_argument);
    EXPECT_THROW(similarity_matrix(std::vector{same_rows({1, 2}, 1), same_rows({1, 2, 3}, 1)}), std::invalid_argument);
    EXPECT_THROW(similarity_matrix(std::vector{same_rows({1, 2}, 1), info({{1, 2}}, 1)}), std::invalid_argument);
}
