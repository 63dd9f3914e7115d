// The rebuilder: an edit gives one volume new bytes, and the nodes that hold it are rewritten
// outward (encoded streams, sizes, checksums) while every other byte is copied.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pi_tree.h"

namespace pi_image {

struct RewrittenSection {
  std::string Description;
  std::string Codec;
  uint64_t Decoded = 0;
  uint64_t OldEncoded = 0;
  uint64_t NewEncoded = 0;
  unsigned Effort = 0;                // the setting the new stream was encoded with: 0 the codec's default
  std::vector<std::string> Settings;  // the codec's settings, weakest first, by name
  uint64_t Filler = 0;                // bytes after the stream that keep its file's old size
};
struct RewrittenFile {
  std::string Description;
  uint64_t OldSize = 0;
  uint64_t NewSize = 0;
  uint64_t Room = 0;  // its own bytes, the pad files after it, and the erased space when last
};
struct Rebuilt {
  Bytes Image;
  uint64_t ChangedFrom = 0, ChangedTo = 0;  // the image bytes that may differ
  std::vector<RewrittenSection> Sections;   // innermost first
  std::vector<RewrittenFile> Containers;    // innermost first
  std::chrono::nanoseconds EncodeTime{0};
};
struct RebuildFailure {
  std::string Reason;
  uint64_t Shortfall = 0;  // bytes the file holding the volume lacks, when that is the reason
  // A file that came out shorter than it was by less than a pad file: the encoded section at
  // that depth of the path can take SlackBytes of filler to give the file its old size.
  size_t SlackDepth = 0;
  uint64_t SlackBytes = 0;
};

// Writes File over the file at Index of V, in Volume (V's bytes, being rewritten), when it fits
// its room: its own bytes, the pad files after it, and the erased space when nothing but pad
// files follows; the rest of the room becomes a pad file or erased space. Otherwise says why
// and, where more room would do, by how many bytes it falls short. The state byte is left as
// File has it.
bool PlaceInRoom(Bytes& Volume, const Node& V, size_t Index, ByteSpan File, uint64_t& Room, uint64_t& Shortfall,
                 std::string& Why);

// The image with the volume at Path replaced by NewVolume (of the same length): each node that
// holds it rewritten, every codec on the way tried from its default effort up until the files
// fit their room.
std::optional<Rebuilt> Rebuild(const Tree& T, const NodePath& Path, ByteSpan NewVolume, RebuildFailure& Failure);

}  // namespace pi_image
