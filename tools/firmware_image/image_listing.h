// What a flash image holds, node by node: as text for people (one line per node, indented by
// depth) and as JSON for scripts (the same tree, nested).
#pragma once
#include <string>

#include "pi_tree.h"

namespace image_listing {

std::string Text(const pi_image::Tree& T);
std::string Json(const pi_image::Tree& T);

// A dependency expression in words, known protocol GUIDs by name: "LEGACY_REGION_PROTOCOL AND
// NOT 1234...", "BEFORE 1234...", "TRUE".
std::string DepexWords(pi_image::ByteSpan Depex);

}  // namespace image_listing
