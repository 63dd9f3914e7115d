// What a flash image holds, node by node: as text for people (one line per node, indented by
// depth) and as JSON for scripts (the same tree, nested).
#pragma once
#include <string>

#include "pi_search.h"
#include "pi_tree.h"

namespace image_listing {

std::string Text(const pi_image::Tree& T);
std::string Json(const pi_image::Tree& T);

// Where a byte string (Needle as the user gave it, NeedleName the protocol's name where it is
// one) stands in the image's files, for firmware_image find: a line per file, below it a line per
// place (the section, its offset path, the offset in its data); JSON the same, nested.
std::string Found(const pi_image::Tree& T, const std::vector<pi_image::Occurrence>& Places, const std::string& Needle,
                  const std::string& NeedleName, bool AsJson);

// A dependency expression in words, known protocol GUIDs by name: "LEGACY_REGION_PROTOCOL AND
// NOT 1234...", "BEFORE 1234...", "TRUE".
std::string DepexWords(pi_image::ByteSpan Depex);

}  // namespace image_listing
