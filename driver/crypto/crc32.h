// CRC-32 (reflected, polynomial 0xEDB88320), used by every on-disk checksum.
#ifndef SARVO_DRIVER_CRYPTO_CRC32_H_
#define SARVO_DRIVER_CRYPTO_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace sarvo {

// Standard CRC-32: initial value 0xFFFFFFFF, final complement.
uint32_t Crc32(const void* data, size_t len);

}  // namespace sarvo

#endif  // SARVO_DRIVER_CRYPTO_CRC32_H_
