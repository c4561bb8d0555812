#include <util/feefrac.h>

#include <vector>

namespace {

/** Running totals (size, fee) of a diagram, starting at (0, 0). */
std::vector<std::pair<int64_t, __int128>> Points(std::span<const FeeFrac> chunks)
{
    std::vector<std::pair<int64_t, __int128>> pts;
    pts.reserve(chunks.size() + 1);
    int64_t size = 0;
    __int128 fee = 0;
    pts.emplace_back(size, fee);
    for (const FeeFrac& c : chunks) {
        size += c.size;
        fee += c.fee;
        pts.emplace_back(size, fee);
    }
    return pts;
}

/**
 * Sign of (fee - diagram(size)): where the point (size, fee) lies against the diagram. The diagram is
 * evaluated exactly by comparing fee * dx with the interpolated value times dx.
 */
int SideOf(int64_t size, __int128 fee, const std::vector<std::pair<int64_t, __int128>>& pts)
{
    // Past the end the diagram is flat at its total.
    if (size >= pts.back().first) {
        const __int128 total = pts.back().second;
        return fee > total ? 1 : (fee < total ? -1 : 0);
    }
    // Find the segment [p0, p1] with p0.size <= size < p1.size.
    size_t i = 1;
    while (pts[i].first <= size) ++i;
    const auto& [s0, f0] = pts[i - 1];
    const auto& [s1, f1] = pts[i];
    const __int128 dx = s1 - s0;
    const __int128 lhs = (fee - f0) * dx;
    const __int128 rhs = (f1 - f0) * (size - s0);
    return lhs > rhs ? 1 : (lhs < rhs ? -1 : 0);
}

} // namespace

std::partial_ordering CompareFeeChunks(std::span<const FeeFrac> chunks_a, std::span<const FeeFrac> chunks_b)
{
    const auto pts_a = Points(chunks_a);
    const auto pts_b = Points(chunks_b);
    // The difference of two piecewise-linear lines is extreme at their break points, so checking
    // every point of each against the other decides the comparison.
    bool a_above = false, b_above = false;
    for (const auto& [size, fee] : pts_a) {
        const int side = SideOf(size, fee, pts_b);
        if (side > 0) a_above = true;
        if (side < 0) b_above = true;
    }
    for (const auto& [size, fee] : pts_b) {
        const int side = SideOf(size, fee, pts_a);
        if (side > 0) b_above = true;
        if (side < 0) a_above = true;
    }
    if (a_above && b_above) return std::partial_ordering::unordered;
    if (a_above) return std::partial_ordering::greater;
    if (b_above) return std::partial_ordering::less;
    return std::partial_ordering::equivalent;
}
