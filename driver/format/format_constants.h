// Constants of the driver's on-disk formats and device objects.
//
// Stored disks and images depend on every value here: they were chosen once
// and never change.
#ifndef SARVO_DRIVER_FORMAT_FORMAT_CONSTANTS_H_
#define SARVO_DRIVER_FORMAT_FORMAT_CONSTANTS_H_

#include <cstddef>
#include <cstdint>

namespace sarvo {

// The value every CRC field holds while its CRC is computed (header CRC,
// inner CRC and record CRC of the encrypted-disk header; header CRC and
// inner CRC of SVF images).
inline constexpr uint32_t kCrcFiller = 0x7A3D91C5;

// The check value at offset 80 of an SVF header's sealed area: the bytes
// "SVF1". A wrong password does not decrypt to it.
inline constexpr uint32_t kSvfCheckValue = 0x31465653;

// Signature in the extension of every device object the driver creates
// (bytes "SRVO"); the ownership test compares it.
inline constexpr uint32_t kDeviceSignature = 0x4F565253;

inline constexpr size_t kSectorSize = 512;

}  // namespace sarvo

#endif  // SARVO_DRIVER_FORMAT_FORMAT_CONSTANTS_H_
