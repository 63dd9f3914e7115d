// Debian's UEFIExtract as an outside reader of the flash images the tests write: an edit must add
// nothing to what it says of the input.
#pragma once
#include <filesystem>
#include <set>
#include <string>

// Whether the build found UEFIExtract (uefitool-cli); without it the messages are always none.
bool OutsideReaderInstalled();

// What UEFIExtract says of the image file at Image, one message a line (its report of the tree
// goes to a file beside the image, which is removed), run in Dir. Its exit status is a mask of
// what it did not find or unpack, not a verdict: the messages are its judgement.
std::multiset<std::string> OutsideReaderMessages(const std::filesystem::path& Image, const std::filesystem::path& Dir);
