#pragma once
// The text by which the installation names itself to the servers: derived
// from the first fixed disk's serial number and the distribution channel.
// Plain functions; the serial source can be replaced for tests.

#include <cstdint>
#include <functional>
#include <string>

// The disk serial text: the first non-removable disk's serial, else the low 32
// bits of the file-system id of the program's home as 8 upper-case hex digits.
using TDiskSerialSource = std::function<std::string()>;

// Builds the channel text and calls MakeInstallationID with the serial source
// (the machine's own when empty).
void GetInstallationID(int32_t AChannel, std::string& AText, const TDiskSerialSource& ASource = {});
void MakeInstallationID(const std::string& AChannelText, std::string& AText,
                        const TDiskSerialSource& ASource = {});
// The disk serial, never empty in practice.
void GetDiskSerialNumber(std::string& AText);
// The first non-removable disk's serial, or empty. ASysRoot is the folder
// that stands for "/sys" (tests give a fixture).
void ReadIdeSerialNumber(std::string& AText, const std::string& ASysRoot = "/sys");
// The 8 hex digits of the home's file-system id, or empty.
std::string ReadVolumeSerial(const std::string& AHome);
// Swaps the two bytes of every 16-bit word in place.
void SwapBytePairs(char* ABuffer, size_t ALength);
// Digits move five places, letters thirteen; any other character becomes '_'.
void RotateSerialText(std::string& AText);
