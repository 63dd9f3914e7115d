// The runs of the test application, one file each; the boot disk's run file names the one to run.
#pragma once
#include "../../firmware/efi_types.h"

UINT32 LoadRunPlan();
void RunLoad();
UINT32 DispatchRunPlan();
void RunDispatch();
UINT32 SecureBootRunPlan();
void RunSecureBoot();
UINT32 ChainRunPlan();
void RunChain();
UINT32 WrongArchRunPlan();
void RunWrongArch();
UINT32 ResidentRunPlan();
void RunResident();
UINT32 ResidentRemovedRunPlan();
void RunResidentRemoved();
UINT32 ResidentSecureBootRunPlan();
void RunResidentSecureBoot();
UINT32 ShadowRunPlan();
void RunShadow();
UINT32 DecompressRunPlan();
void RunDecompress();
UINT32 CheckRunPlan();
void RunCheck();
