#pragma once
// PEM texts that a certificate reader must refuse, made from a good one.

#include <string>
#include <string_view>

namespace support {

// The first certificate of `pem`, written again as one "CERTIFICATE" block whose content is
// its DER followed by `extra`. Empty when `pem` holds no certificate.
std::string certificateWithTrailingBytes(std::string_view pem, std::string_view extra = std::string_view("\0", 1));

}  // namespace support
