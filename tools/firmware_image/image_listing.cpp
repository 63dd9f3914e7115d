#include "image_listing.h"

#include <cstdio>
#include <vector>

#include "flash_descriptor.h"
#include "flash_mapping.h"
#include "pe_image.h"
#include "pi_search.h"

namespace image_listing {
namespace {

using namespace pi_image;

std::string GuidName(const EFI_GUID& Guid) { return KnownProtocolName(Guid).value_or(GuidText(Guid)); }

const char* FileTypeName(uint8_t Type) {
  // Indexed by the type value, so the order is fixed: 0x07 gives "driver" and 0x0B "volume image".
  // A new name can only go at the end, for type 0x10.
  static const char* const Names[] = {"unknown",     "raw",          "freeform",          "security core",
                                      "PEI core",    "DXE core",     "PEIM",              "driver",
                                      "combined PEIM driver", "application", "MM",        "volume image",
                                      "combined MM DXE", "MM core",  "MM standalone",     "MM core standalone"};
  if (Type < sizeof Names / sizeof Names[0]) return Names[Type];
  return Type == EFI_FV_FILETYPE_FFS_PAD ? "pad" : "other";
}

const char* SectionTypeName(uint8_t Type) {
  switch (Type) {
    case EFI_SECTION_COMPRESSION: return "compression";
    case EFI_SECTION_GUID_DEFINED: return "GUID-defined";
    case EFI_SECTION_DISPOSABLE: return "disposable";
    case EFI_SECTION_PE32: return "PE32";
    case EFI_SECTION_PIC: return "PIC";
    case EFI_SECTION_TE: return "TE";
    case EFI_SECTION_DXE_DEPEX: return "DXE dependency";
    case EFI_SECTION_VERSION: return "version";
    case EFI_SECTION_USER_INTERFACE: return "user interface";
    case EFI_SECTION_COMPATIBILITY16: return "compatibility16";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: return "volume image";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID: return "freeform subtype GUID";
    case EFI_SECTION_RAW: return "raw";
    case EFI_SECTION_PEI_DEPEX: return "PEI dependency";
    case EFI_SECTION_MM_DEPEX: return "MM dependency";
    default: return "unknown";
  }
}

std::string Version(const Node& F) {
  const Node* S = FirstSection(F, {EFI_SECTION_VERSION});
  if (!S || S->Size < S->HeaderSize + 2) return "";
  const ByteSpan P = S->Bytes.subspan(S->HeaderSize);
  return Ucs2ToAscii(P.subspan(2)) + " (build " + std::to_string(P[0] | P[1] << 8) + ")";
}

std::string StateName(const Node& N) {
  if (N.Problem.find("state") == 0) return "undefined";
  const FileFields& F = N.File();
  if (F.Live()) return F.State & EFI_FILE_MARKED_FOR_UPDATE ? "marked for update" : "valid";
  if (F.State & EFI_FILE_HEADER_INVALID) return "header invalid";
  if (F.State & EFI_FILE_DELETED) return "deleted";
  if (F.State & EFI_FILE_HEADER_VALID) return "header only";
  return "under construction";
}

const char* RomCodeTypeName(uint8_t Type) {
  switch (Type) {
    case 0: return "legacy x86";
    case 1: return "Open Firmware";
    case 2: return "HP PA RISC";
    case 3: return "EFI";
    default: return "other";
  }
}

struct Executable {
  uint16_t Machine = 0;
  uint16_t Subsystem = 0;
  std::string Problem;
};
Executable ExecutableOf(const Node& S) {
  const ByteSpan Image = S.Bytes.subspan(S.HeaderSize);
  std::string Why;
  if (S.Section().Type == EFI_SECTION_TE) {
    const auto Te = pe_image::ParseTeHeader(Image.data(), Image.size(), Why);
    return Te ? Executable{Te->Machine, Te->Subsystem, ""} : Executable{0, 0, Why};
  }
  const auto Pe = pe_image::ParseImage(std::vector<uint8_t>(Image.begin(), Image.end()), Why);
  return Pe ? Executable{Pe->Machine, Pe->Subsystem, ""} : Executable{0, 0, Why};
}

// One writer of both forms: Text writes "key value" pairs on one line per node, Json nests.
class Writer {
 public:
  explicit Writer(bool AsJson) : AsJson(AsJson) {}

  void Open(unsigned Depth, const char* Kind) {
    if (AsJson) {
      Out += First ? "{\"kind\":\"" : ",{\"kind\":\"";
      Out += Kind;
      Out += '"';
    } else {
      Out.append(2 * Depth, ' ');
      Out += Kind;
    }
    First = false;
  }
  void Field(const char* Key, const std::string& Value) {
    Name(Key);
    Out += AsJson || Value.empty() || Value.find(' ') != std::string::npos ? Quoted(Value) : Value;
  }
  void Number(const char* Key, uint64_t Value) {
    Name(Key);
    Out += AsJson ? std::to_string(Value) : Hex(Value);
  }
  void Flag(const char* Key, bool Value) {
    Name(Key);
    Out += AsJson ? (Value ? "true" : "false") : (Value ? "yes" : "no");
  }
  void List(const char* Key, const std::vector<std::string>& Values) {
    if (Values.empty()) return;
    if (AsJson) {
      Name(Key);
      Out += '[';
      for (size_t I = 0; I < Values.size(); ++I) {
        if (I != 0) Out += ',';
        Out += Quoted(Values[I]);
      }
      Out += ']';
    } else {
      for (const std::string& V : Values) Field(Key, V);
    }
  }
  void Children() {
    if (AsJson) Out += ",\"children\":[";
    else Out += "\n";
    First = true;
  }
  void Close() {
    Out += AsJson ? "]}" : "";
    First = false;
  }
  std::string Out;

 private:
  // What comes before a field's value: ` key=` in text, `,"key":` in JSON. Appended piece by
  // piece, as everywhere in this writer: g++ 12 at -O3 takes `" " + std::string(Key)` for an
  // overlapping copy (-Wrestrict) that cannot happen.
  void Name(const char* Key) {
    Out += AsJson ? ",\"" : " ";
    Out += Key;
    Out += AsJson ? "\":" : "=";
  }
  static std::string Quoted(const std::string& Text) {
    std::string Q = "\"";
    for (const char C : Text) {
      if (C == '"' || C == '\\') Q += '\\';
      if (static_cast<unsigned char>(C) < 0x20) {
        char Escape[8];
        std::snprintf(Escape, sizeof Escape, "\\u%04X", C);
        Q += Escape;
      } else {
        Q += C;
      }
    }
    return Q + "\"";
  }
  bool AsJson;
  bool First = true;
};

// The FIT's listing, written as the last child of the node that holds it (the BIOS region, or
// the image).
struct Appendix {
  const Node* Holder = nullptr;
  fit::ListedNode Fit;
};

void WriteListed(Writer& W, const fit::ListedNode& N, unsigned Depth) {
  W.Open(Depth, N.Kind);
  for (const fit::ListedField& F : N.Fields) {
    if (F.Number) W.Number(F.Key, *F.Number);
    else W.Field(F.Key, F.Text);
  }
  W.List("note", N.Notes);
  if (!N.Problem.empty()) W.Field("not_opened", N.Problem);
  W.Children();
  for (const fit::ListedNode& C : N.Children) WriteListed(W, C, Depth + 1);
  W.Close();
}

void Write(Writer& W, const Tree& T, const Node& N, const NodePath& Path, unsigned Depth, const Appendix& A) {
  switch (N.Kind) {
    case NodeKind::Image:
      W.Open(Depth, "image");
      W.Number("size", N.Size);
      break;
    case NodeKind::Region:
      W.Open(Depth, "region");
      W.Field("name", FlashRegionName(N.Region().Index));
      W.Number("index", N.Region().Index);
      W.Number("base", N.Offset);
      W.Number("limit", N.Offset + N.Size - 1);
      W.Number("size", N.Size);
      break;
    case NodeKind::Volume: {
      const VolumeFields& V = N.Volume();
      W.Open(Depth, "volume");
      W.Field("path", T.OffsetPath(Path));
      W.Field("fv_name", V.FvName ? GuidText(*V.FvName) : "");
      W.Number("size", N.Size);
      if (N.Problem.empty()) {
        W.Number("free", N.Size - V.FreeOffset);
        W.Number("erase_polarity", V.ErasePolarity());
        W.Field("file_system", V.Ffs3 ? "FFS3" : V.Ffs1 ? "FFS1" : "FFS2");
        W.Number("ext_header", V.ExtHeaderOffset);
        W.Number("block_size", V.BlockSize);
        W.Number("block_map_entries", V.BlockMapEntries);
      }
      break;
    }
    case NodeKind::File: {
      const FileFields& F = N.File();
      W.Open(Depth, "file");
      W.Field("guid", GuidText(F.Name));
      W.Field("type", FileTypeName(F.Type));
      W.Number("offset", N.Offset);
      W.Number("size", N.Size);
      W.Field("state", StateName(N));
      if (T.At(NodePath(Path.begin(), Path.end() - 1)).Volume().Ffs1) {
        // There the bit that picks PI's larger alignments marks a recovery file.
        W.Number("alignment", DataAlignment(F.Attributes & ~FFS_ATTRIB_DATA_ALIGNMENT_2));
        if (F.Attributes & FFS_ATTRIB_RECOVERY) W.Flag("recovery", true);
      } else {
        W.Number("alignment", DataAlignment(F.Attributes));
      }
      if (F.Type != EFI_FV_FILETYPE_FFS_PAD) {
        if (const std::string Ui = UiName(N); !Ui.empty()) W.Field("name", Ui);
        if (const std::string V = Version(N); !V.empty()) W.Field("version", V);
      }
      break;
    }
    case NodeKind::Section: {
      const SectionFields& S = N.Section();
      W.Open(Depth, "section");
      W.Field("type", SectionTypeName(S.Type));
      W.Number("offset", N.Offset);
      W.Number("size", N.Size);
      if (S.Type == EFI_SECTION_GUID_DEFINED) W.Field("guid", GuidText(S.Guid));
      // What stands behind AUTH_STATUS_VALID: a codec row's check, or something no edit may
      // rewrite (a signature or digest this tool does not know).
      if (S.Type == EFI_SECTION_GUID_DEFINED && (S.GuidAttributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID))
        W.Field("authentication", S.UncheckedAuthentication() ? "unchecked: no edit inside" : "checked by its codec");
      if (S.Type == EFI_SECTION_COMPRESSION) W.Number("compression_type", S.CompressionType);
      if (S.Codec) {
        W.Field("encoding", S.Codec->Name);
        W.Number("decoded_size", S.Decoded.size());
      }
      if (S.Type == EFI_SECTION_DXE_DEPEX || S.Type == EFI_SECTION_PEI_DEPEX || S.Type == EFI_SECTION_MM_DEPEX)
        W.Field("depex", DepexWords(N.Bytes.subspan(N.HeaderSize)));
      if (S.Type == EFI_SECTION_PE32 || S.Type == EFI_SECTION_TE) {
        const Executable E = ExecutableOf(N);
        if (E.Problem.empty()) {
          W.Field("machine", pe_image::MachineName(E.Machine));
          W.Number("subsystem", E.Subsystem);
        } else {
          W.Field("image_problem", E.Problem);
        }
      }
      if (S.Type == EFI_SECTION_USER_INTERFACE) W.Field("text", Ucs2ToAscii(SectionData(N)));
      break;
    }
    case NodeKind::RomImage: {
      const RomImageFields& R = N.RomImage();
      W.Open(Depth, "rom_image");
      W.Field("path", T.OffsetPath(Path));
      W.Number("offset", N.Offset);
      W.Number("size", N.Size);
      W.Field("code_type", RomCodeTypeName(R.CodeType));
      W.Number("vendor", R.VendorId);
      W.Number("device", R.DeviceId);
      if (R.Efi) {
        W.Field("machine", pe_image::MachineName(R.Machine));
        W.Number("subsystem", R.Subsystem);
        W.Field("compression", R.Compression == 0 ? "none" : R.Codec ? R.Codec->Name : std::to_string(R.Compression));
        if (!R.Decoded.empty()) W.Number("decoded_size", R.Decoded.size());
      }
      break;
    }
  }
  W.List("note", N.Notes);
  if (!N.Problem.empty()) W.Field("not_opened", N.Problem);
  W.Children();
  NodePath Inner = Path;
  for (size_t I = 0; I < N.Children.size(); ++I) {
    Inner.push_back(I);
    Write(W, T, N.Children[I], Inner, Depth + 1, A);
    Inner.pop_back();
  }
  if (&N == A.Holder) WriteListed(W, A.Fit, Depth + 1);
  W.Close();
}

std::string Render(const Tree& T, bool AsJson) {
  Writer W(AsJson);
  Appendix A;
  if (const fit::Table Fit = fit::ReadTable(T.Root.Bytes, BiosRegion(T)); Fit.Found)
    A = {&BiosRegionNode(T), fit::Listing(Fit, MappedRanges(T))};
  Write(W, T, T.Root, {}, 0, A);
  return W.Out + "\n";
}

}  // namespace

std::string Text(const Tree& T) { return Render(T, false); }
std::string Json(const Tree& T) { return Render(T, true); }

std::string Found(const Tree& T, const std::vector<Occurrence>& Places, const std::string& Needle,
                  const std::string& NeedleName, bool AsJson) {
  Writer W(AsJson);
  W.Open(0, "search");
  W.Field("needle", Needle);
  if (!NeedleName.empty()) W.Field("name", NeedleName);
  size_t Files = 0;
  for (size_t I = 0; I < Places.size(); ++I) Files += I == 0 || Places[I].File != Places[I - 1].File;
  W.Number("files", Files);
  W.Number("places", Places.size());
  W.Children();
  for (size_t I = 0; I < Places.size(); ++I) {
    const Occurrence& O = Places[I];
    if (I == 0 || O.File != Places[I - 1].File) {
      if (I != 0) W.Close();
      const Node& File = T.At(O.File);
      W.Open(1, "file");
      W.Field("guid", GuidText(File.File().Name));
      W.Field("type", FileTypeName(File.File().Type));
      if (const std::string Ui = UiName(File); !Ui.empty()) W.Field("name", Ui);
      W.Field("volume", T.OffsetPath(NodePath(O.File.begin(), O.File.end() - 1)));
      W.Children();
    }
    const Node& Where = T.At(O.Section);
    W.Open(2, "place");
    if (Where.Kind == NodeKind::Section) W.Field("section", SectionTypeName(Where.Section().Type));
    W.Field("path", T.OffsetPath(O.Section));
    W.Number("offset", O.Offset);
    W.Children();
    W.Close();
  }
  if (!Places.empty()) W.Close();
  W.Close();
  return W.Out + "\n";
}

// Runs the postfix expression on a stack of strings. PUSH A, PUSH B, NOT, AND leaves "A" and "NOT
// B", then "(A AND NOT B)", and the outer brackets are dropped at the end. NOT needs one entry on
// the stack and AND and OR need two, so the instructions from ReadDependencyExpression must supply
// them.
std::string DepexWords(ByteSpan Depex) {
  std::string Error;
  const auto Instructions = ReadDependencyExpression(Depex, Error);
  if (!Instructions) return "unreadable: " + Error;
  std::vector<std::string> Stack;
  std::string Prefix;
  for (const DepexInstruction& I : *Instructions) {
    switch (I.Opcode) {
      // BEFORE and AFTER are whole expressions by themselves, so nothing after them is looked at.
      case EFI_DEP_BEFORE: return "BEFORE " + GuidText(*I.Guid);
      case EFI_DEP_AFTER: return "AFTER " + GuidText(*I.Guid);
      // SOR is no operand, so it stays off the stack and is put in front of the finished words.
      case EFI_DEP_SOR: Prefix = "SOR "; break;
      case EFI_DEP_PUSH: Stack.push_back(GuidName(*I.Guid)); break;
      case EFI_DEP_TRUE: Stack.push_back("TRUE"); break;
      case EFI_DEP_FALSE: Stack.push_back("FALSE"); break;
      case EFI_DEP_NOT: Stack.back() = "NOT " + Stack.back(); break;
      case EFI_DEP_AND:
      case EFI_DEP_OR: {
        // The right operand was pushed last, so it comes off first; the result replaces the left
        // one.
        const std::string Right = Stack.back();
        Stack.pop_back();
        Stack.back() = "(" + Stack.back() + (I.Opcode == EFI_DEP_AND ? " AND " : " OR ") + Right + ")";
        break;
      }
      default: break;
    }
  }
  std::string Words = Stack.empty() ? "" : Stack.back();
  // A result of AND or OR is bracketed as a whole, so the first and last characters are a pair.
  // "NOT (A OR B)" starts with another character and keeps its brackets.
  if (Words.size() > 2 && Words.front() == '(' && Words.back() == ')') Words = Words.substr(1, Words.size() - 2);
  return Prefix + Words;
}

}  // namespace image_listing
