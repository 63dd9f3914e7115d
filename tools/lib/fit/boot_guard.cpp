#include "boot_guard.h"

#include <cstring>

#include "../hex_text/hex_text.h"
#include "fit_bytes.h"

namespace fit {
namespace {

using hex_text::Hex;

constexpr uint16_t AlgSha256 = 0x000B;
constexpr uint16_t AlgNull = 0x0010;
constexpr uint16_t AlgRsa = 0x0001;
constexpr uint16_t SchemeRsassa = 0x0014;
constexpr uint16_t RsaKeyBits = 2048;

bool IdIs(const char (&Id)[8], const char* Want) { return std::memcmp(Id, Want, sizeof Id) == 0; }

std::string IdText(const char (&Id)[8]) {
  std::string Text;
  for (const char C : Id) Text += C >= 0x20 && C < 0x7F ? C : '?';
  return Text;
}

bool ReadHash(const HashStructure& H, bool NullAllowed, const char* What, std::string& Error) {
  if (H.Size == sizeof H.Digest && (H.HashAlg == AlgSha256 || (NullAllowed && H.HashAlg == AlgNull))) return true;
  Error = std::string(What) + " has algorithm " + Hex(H.HashAlg) + " and size " + Hex(H.Size) +
          ", not SHA-256 (0xB) of 0x20 bytes";
  return false;
}

bool ReadSignature(const KeySignature& S, const char* What, std::string& Error) {
  const auto Refuse = [&](const std::string& Field, uint64_t Value, uint64_t Want) {
    Error = std::string(What) + ": its " + Field + " is " + Hex(Value) + ", not " + Hex(Want);
    return false;
  };
  if (S.Version != ManifestVersion) return Refuse("version", S.Version, ManifestVersion);
  if (S.KeyAlg != AlgRsa) return Refuse("key algorithm", S.KeyAlg, AlgRsa);
  if (S.KeyVersion != ManifestVersion) return Refuse("key's version", S.KeyVersion, ManifestVersion);
  if (S.KeySizeBits != RsaKeyBits) return Refuse("key size", S.KeySizeBits, RsaKeyBits);
  if (S.SigScheme != SchemeRsassa) return Refuse("signature scheme", S.SigScheme, SchemeRsassa);
  if (S.SignatureVersion != ManifestVersion) return Refuse("signature's version", S.SignatureVersion, ManifestVersion);
  if (S.SignatureKeySizeBits != RsaKeyBits) return Refuse("signature's key size", S.SignatureKeySizeBits, RsaKeyBits);
  if (S.SignatureHashAlg != AlgSha256) return Refuse("signature's hash algorithm", S.SignatureHashAlg, AlgSha256);
  return true;
}

}  // namespace

std::optional<KeyManifest> ReadKeyManifest(std::span<const uint8_t> Bytes, std::string& Error) {
  KeyManifestHeader H;
  if (!LoadAt(Bytes, 0, H)) {
    Error = "key manifest: " + Hex(Bytes.size()) + " bytes, fewer than its " + Hex(sizeof H);
    return std::nullopt;
  }
  if (!IdIs(H.StructureId, "__KEYM__")) {
    Error = "no key manifest: " + IdText(H.StructureId) + " where __KEYM__ belongs";
    return std::nullopt;
  }
  if (H.StructVersion != ManifestVersion) {
    Error = "key manifest of structure version " + Hex(H.StructVersion) + ", which this tool does not read (it reads " +
            Hex(ManifestVersion) + ")";
    return std::nullopt;
  }
  if (!ReadHash(H.BpKey, false, "key manifest: the boot policy key's hash", Error) ||
      !ReadSignature(H.KeyManifestSignature, "key manifest: its signature", Error))
    return std::nullopt;
  return KeyManifest{H.StructVersion, H.KeyManifestVersion, H.KmSvn, H.KeyManifestId, sizeof H};
}

std::optional<BootPolicyManifest> ReadBootPolicyManifest(std::span<const uint8_t> Bytes, std::string& Error) {
  const auto Refuse = [&](std::string Why) -> std::optional<BootPolicyManifest> {
    Error = "boot policy manifest: " + std::move(Why);
    return std::nullopt;
  };
  BootPolicyHeader H;
  if (!LoadAt(Bytes, 0, H)) return Refuse(Hex(Bytes.size()) + " bytes, fewer than its header");
  if (!IdIs(H.StructureId, "__ACBP__")) return Refuse(IdText(H.StructureId) + " where __ACBP__ belongs");
  if (H.StructVersion != ManifestVersion || H.HdrStructVersion != 0x01)
    return Refuse("structure version " + Hex(H.StructVersion) + " (header " + Hex(H.HdrStructVersion) +
                  "), which this tool does not read (it reads " + Hex(ManifestVersion) + ", header 0x1)");
  BootPolicyManifest M;
  M.Version = H.StructVersion;
  M.BpSvn = H.BpSvn;
  M.AcmSvn = H.AcmSvn;

  uint64_t At = sizeof H;
  IbbElementHeader Ibb;
  if (!LoadAt(Bytes, At, Ibb)) return Refuse("its IBB element runs past the " + Hex(Bytes.size()) + " bytes there");
  if (!IdIs(Ibb.StructureId, "__IBBS__"))
    return Refuse(IdText(Ibb.StructureId) + " at " + Hex(At) + " where the IBB element __IBBS__ belongs");
  if (Ibb.StructVersion != ManifestVersion)
    return Refuse("its IBB element has structure version " + Hex(Ibb.StructVersion) + ", not " + Hex(ManifestVersion));
  if (!ReadHash(Ibb.PostIbbHash, true, "its post-IBB hash", Error) ||
      !ReadHash(Ibb.IbbHash, false, "its IBB hash", Error))
    return Refuse(Error);
  if (Ibb.SegmentCount == 0) return Refuse("its IBB element lists no segment");
  M.IbbFlags = Ibb.Flags;
  M.EntryPoint = Ibb.EntryPoint;
  At += sizeof Ibb;
  for (unsigned I = 0; I < Ibb.SegmentCount; ++I, At += sizeof(IbbSegment)) {
    IbbSegment S;
    if (!LoadAt(Bytes, At, S))
      return Refuse("its IBB segment " + std::to_string(I) + " of " + std::to_string(Ibb.SegmentCount) +
                    " runs past the " + Hex(Bytes.size()) + " bytes there");
    if (S.Size == 0) return Refuse("its IBB segment " + std::to_string(I) + " is empty");
    M.Segments.push_back(S);
  }

  // Then elements by their IDs: optional platform data, and the signature, which ends it.
  for (;;) {
    char Id[8];
    if (!LoadAt(Bytes, At, Id)) return Refuse("no signature element __PMSG__ before the end, at " + Hex(At));
    if (IdIs(Id, "__PMDA__")) {
      PlatformDataHeader D;
      if (!LoadAt(Bytes, At, D) || D.StructVersion != ManifestVersion ||
          Bytes.size() - At - sizeof D < D.DataSize)
        return Refuse("its platform data element at " + Hex(At) + " is not of version " + Hex(ManifestVersion) +
                      " or runs past the end");
      At += sizeof D + D.DataSize;
    } else if (IdIs(Id, "__PMSG__")) {
      PolicySignatureElement S;
      if (!LoadAt(Bytes, At, S)) return Refuse("its signature element at " + Hex(At) + " runs past the end");
      if (S.StructVersion != ManifestVersion)
        return Refuse("its signature element has structure version " + Hex(S.StructVersion) + ", not " +
                      Hex(ManifestVersion));
      if (!ReadSignature(S.Signature, "its signature", Error)) return Refuse(Error);
      M.Size = At + sizeof S;
      return M;
    } else {
      return Refuse("an element " + IdText(Id) + " at " + Hex(At) + ", which this tool does not read");
    }
  }
}

}  // namespace fit
