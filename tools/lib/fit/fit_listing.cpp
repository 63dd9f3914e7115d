// The listing of the FIT: the table, each entry with its target and where that lies in the
// image's tree, and Boot Guard's IBB segments under the boot policy manifest.
#include "fit.h"

namespace fit {
namespace {

void Number(ListedNode& N, const char* Key, uint64_t Value) { N.Fields.push_back({Key, "", Value}); }
void Text(ListedNode& N, const char* Key, std::string Value) {
  N.Fields.push_back({Key, std::move(Value), std::nullopt});
}

void Place(ListedNode& N, const std::vector<Range>& Tree, uint64_t Offset) {
  const Landing L = LandsIn(Tree, Offset);
  if (!L.Volume.empty()) Text(N, "volume", L.Volume);
  if (!L.File.empty()) Text(N, "file", L.File);
}

ListedNode EntryNode(const Table& T, const Entry& E, const std::vector<Range>& Tree) {
  ListedNode N;
  N.Kind = "fit_entry";
  Number(N, "index", E.Index);
  Text(N, "type", FitTypeName(E.Type));
  Number(N, "address", E.Address);
  if (E.Target) {
    Number(N, "size", E.Target->Size);
    Number(N, "offset", E.Target->Offset);
  }
  Number(N, "version", E.Version);
  if (E.Update) {
    Number(N, "revision", E.Update->Revision);
    Number(N, "processor_signature", E.Update->ProcessorSignature);
  }
  if (E.Module) Number(N, "header_version", E.Module->HeaderVersion);
  if (E.Keys) {
    Number(N, "manifest_version", E.Keys->Version);
    Number(N, "km_svn", E.Keys->KmSvn);
    Number(N, "km_id", E.Keys->KmId);
  }
  if (E.Policy) {
    Number(N, "manifest_version", E.Policy->Version);
    Number(N, "bp_svn", E.Policy->BpSvn);
    Number(N, "acm_svn", E.Policy->AcmSvn);
    Number(N, "ibb_entry_point", E.Policy->EntryPoint);
  }
  if (E.Target) Place(N, Tree, E.Target->Offset);
  if (!E.Note.empty()) N.Notes.push_back(E.Note);
  N.Problem = E.Problem;
  if (T.PolicyEntry && *T.PolicyEntry == E.Index)
    for (const Segment& S : T.Segments) {
      ListedNode Child;
      Child.Kind = "ibb_segment";
      Number(Child, "index", S.Index);
      Number(Child, "base", S.Stored.Base);
      Number(Child, "size", S.Stored.Size);
      Number(Child, "offset", S.Bytes.Offset);
      Number(Child, "flags", S.Stored.Flags);
      Place(Child, Tree, S.Bytes.Offset);
      N.Children.push_back(std::move(Child));
    }
  return N;
}

}  // namespace

ListedNode Listing(const Table& T, const std::vector<Range>& Tree) {
  ListedNode N;
  N.Kind = "fit";
  Number(N, "address", T.Address);
  Number(N, "offset", T.Bytes.Offset);
  Number(N, "entries", T.Count);
  Number(N, "version", T.Version);
  Text(N, "checksum", !T.Checksummed ? "none" : T.ChecksumFailed ? "bad" : "valid");
  Place(N, Tree, T.Bytes.Offset);
  N.Notes = T.Notes;
  N.Problem = T.Problem;
  for (const Entry& E : T.Entries)
    if (E.Index != 0) N.Children.push_back(EntryNode(T, E, Tree));
  return N;
}

}  // namespace fit
