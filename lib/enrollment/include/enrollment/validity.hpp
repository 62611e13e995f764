#pragma once
// Whether a stored client certificate can still be used.

#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "enrollment/http_fetcher.hpp"
#include "common/result.hpp"
#include "pki/x509.hpp"

namespace enrollment {

// The whole check on the certificate file; see CertContext::CheckCertificateValidity.
common::Result<void> checkCertificateFile(const std::string& certFileName, const std::string& caListUrl,
                                          const std::string& trustAnchors, bool insecure,
                                          const FetcherFactory& makeFetcher);

// Whether the key file holds a private key that belongs to the certificate file's
// certificate. A certificate that cannot be read or parsed passes: checkCertificateFile
// gives the reason for that.
common::Result<void> checkKeyMatchesCertificate(const std::string& certFileName, const std::string& keyFileName);

// The first PEM block, which must be a certificate.
common::Result<pki::Certificate> ParseX509PEMCertificate(std::string_view bytes);

// Issuer equals subject byte for byte and the certificate's own key verifies it.
bool isSelfSigned(X509& cert);

}  // namespace enrollment
