// What of an image's tree the CPU sees at physical addresses, for the FIT's reader: the BIOS
// region (a descriptor image's, or the whole image), whose last byte is at 4 GiB - 1, and the
// volumes and files in the image that no encoded section holds, as byte ranges of the image.
#pragma once
#include <vector>

#include "fit.h"
#include "pi_tree.h"

namespace pi_image {

// The BIOS region's node: a descriptor image's region, or the image itself.
const Node& BiosRegionNode(const Tree& T);
fit::Region BiosRegion(const Tree& T);
std::vector<fit::Range> MappedRanges(const Tree& T);

}  // namespace pi_image
