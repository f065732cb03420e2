/*
 * Gives each byte buffer its full size, ready for filling in place.
 */
#include "crypto/TokenObject.h"

TokenObject::TokenObject()
    : mModulus(kModulusCapacity, 0),
      mCertificate(kCertificateCapacity, 0),
      mX509Cert(kX509CertCapacity, 0),
      mSerialNumber(kSerialNumberCapacity, 0) {}
