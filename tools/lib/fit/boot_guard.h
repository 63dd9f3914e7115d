// Boot Guard's manifests in their first version (structure version 0x10), laid out from the
// public descriptions of their elements: the key manifest (__KEYM__), which holds the hash of the
// key that signs the boot policy, and the boot policy manifest (__ACBP__), whose IBB element
// (__IBBS__) lists the segments of flash that the startup ACM hashes before the firmware's first
// instruction runs, followed by optional platform data (__PMDA__) and the signature (__PMSG__).
// Later versions lay their elements out otherwise; they, and any field of this version with a
// value outside what is described here, are refused with the reason rather than read by guess.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fit {

#pragma pack(push, 1)
// A SHA-256 digest with its algorithm (TPM_ALG_SHA256 0x000B, or TPM_ALG_NULL 0x0010 for none).
struct HashStructure {
  uint16_t HashAlg;
  uint16_t Size;  // 32
  uint8_t Digest[32];
};
static_assert(sizeof(HashStructure) == 36);

// An RSA-2048 public key and a signature made with it.
struct KeySignature {
  uint8_t Version;   // 0x10
  uint16_t KeyAlg;   // TPM_ALG_RSA 0x0001
  uint8_t KeyVersion;  // 0x10
  uint16_t KeySizeBits;  // 2048
  uint32_t Exponent;
  uint8_t Modulus[256];
  uint16_t SigScheme;  // TPM_ALG_RSASSA 0x0014
  uint8_t SignatureVersion;  // 0x10
  uint16_t SignatureKeySizeBits;  // 2048
  uint16_t SignatureHashAlg;  // TPM_ALG_SHA256 0x000B
  uint8_t Signature[256];
};
static_assert(sizeof(KeySignature) == 529);
static_assert(offsetof(KeySignature, KeySizeBits) == 4);
static_assert(offsetof(KeySignature, Modulus) == 10);
static_assert(offsetof(KeySignature, SigScheme) == 266);
static_assert(offsetof(KeySignature, Signature) == 273);

struct KeyManifestHeader {
  char StructureId[8];  // __KEYM__
  uint8_t StructVersion;  // 0x10
  uint8_t KeyManifestVersion;
  uint8_t KmSvn;
  uint8_t KeyManifestId;
  HashStructure BpKey;  // of the key that signs the boot policy manifest
  KeySignature KeyManifestSignature;
};
static_assert(sizeof(KeyManifestHeader) == 577);
static_assert(offsetof(KeyManifestHeader, BpKey) == 12);
static_assert(offsetof(KeyManifestHeader, KeyManifestSignature) == 48);

struct BootPolicyHeader {
  char StructureId[8];  // __ACBP__
  uint8_t StructVersion;  // 0x10
  uint8_t HdrStructVersion;  // 0x01
  uint8_t PmBpmVersion;
  uint8_t BpSvn;
  uint8_t AcmSvn;
  uint8_t Reserved;
  uint16_t NemDataStack;
};
static_assert(sizeof(BootPolicyHeader) == 16);

// The IBB element up to its hashes.
struct IbbElementHeader {
  char StructureId[8];  // __IBBS__
  uint8_t StructVersion;  // 0x10
  uint8_t Reserved[3];
  uint32_t Flags;
  uint64_t IbbMchBar;
  uint64_t VtdBar;
  uint32_t PmrlBase;
  uint32_t PmrlLimit;
  uint64_t PmrhBase;
  uint64_t PmrhLimit;
  HashStructure PostIbbHash;
  uint32_t EntryPoint;
  HashStructure IbbHash;
  uint8_t SegmentCount;  // IbbSegment records follow
};
static_assert(sizeof(IbbElementHeader) == 133);
static_assert(offsetof(IbbElementHeader, Flags) == 12);
static_assert(offsetof(IbbElementHeader, PostIbbHash) == 56);
static_assert(offsetof(IbbElementHeader, EntryPoint) == 92);
static_assert(offsetof(IbbElementHeader, IbbHash) == 96);
static_assert(offsetof(IbbElementHeader, SegmentCount) == 132);

struct IbbSegment {
  uint16_t Reserved;
  uint16_t Flags;
  uint32_t Base;  // physical address
  uint32_t Size;
};
static_assert(sizeof(IbbSegment) == 12);

struct PlatformDataHeader {
  char StructureId[8];  // __PMDA__
  uint8_t StructVersion;  // 0x10
  uint16_t DataSize;  // the bytes that follow
};
static_assert(sizeof(PlatformDataHeader) == 11);

struct PolicySignatureElement {
  char StructureId[8];  // __PMSG__
  uint8_t StructVersion;  // 0x10
  KeySignature Signature;
};
static_assert(sizeof(PolicySignatureElement) == 538);
#pragma pack(pop)

inline constexpr uint8_t ManifestVersion = 0x10;  // the one version read

struct KeyManifest {
  uint8_t Version = 0;
  uint8_t KmVersion = 0;
  uint8_t KmSvn = 0;
  uint8_t KmId = 0;
  uint64_t Size = 0;
};
// The key manifest at the start of Bytes (there may be more after it).
std::optional<KeyManifest> ReadKeyManifest(std::span<const uint8_t> Bytes, std::string& Error);

struct BootPolicyManifest {
  uint8_t Version = 0;
  uint8_t BpSvn = 0;
  uint8_t AcmSvn = 0;
  uint32_t IbbFlags = 0;
  uint32_t EntryPoint = 0;  // of the IBB, a physical address
  std::vector<IbbSegment> Segments;
  uint64_t Size = 0;  // up to the end of its signature
};
// The boot policy manifest at the start of Bytes (there may be more after it).
std::optional<BootPolicyManifest> ReadBootPolicyManifest(std::span<const uint8_t> Bytes, std::string& Error);

}  // namespace fit
