// CRC of a stored area whose CRC field holds the CRC filler while the CRC
// is computed; every checksum of the driver's formats works this way.
#ifndef SARVO_DRIVER_FORMAT_FILLER_CRC_H_
#define SARVO_DRIVER_FORMAT_FILLER_CRC_H_

#include <cstddef>
#include <cstdint>

namespace sarvo {

// CRC-32 of len bytes at p with the 4-byte field at p + field set to the
// CRC filler; the field's stored bytes are left as they were.
uint32_t CrcWithFiller(uint8_t* p, size_t len, size_t field);

}  // namespace sarvo

#endif  // SARVO_DRIVER_FORMAT_FILLER_CRC_H_
