#pragma once
// One certificate found on the token, carried from the certificate inventory and queries to their
// answers and to the certificate selection dialog. A plain record: getters and setters only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TokenObject {
 public:
  using Buffer = std::vector<unsigned char>;
  static constexpr std::size_t kModulusCapacity = 2048;
  static constexpr std::size_t kCertificateCapacity = 9068;
  static constexpr std::size_t kX509CertCapacity = 9068;
  // The serial text the inventory copies in: at most 64 characters and a terminator.
  static constexpr std::size_t kSerialNumberCapacity = 65;

  // Allocates the four buffers zero-filled; every other field is 0, false or empty.
  TokenObject();

  std::uint64_t pubKey_handle() const { return mPubKeyHandle; }
  void setPubKey_handle(std::uint64_t value) { mPubKeyHandle = value; }
  std::uint64_t priKey_handle() const { return mPriKeyHandle; }
  void setPriKey_handle(std::uint64_t value) { mPriKeyHandle = value; }
  std::uint64_t certificate_handle() const { return mCertificateHandle; }
  void setCertificate_handle(std::uint64_t value) { mCertificateHandle = value; }

  // RSA modulus, unsigned big-endian without leading zero byte; modulusLength bytes are used.
  Buffer& modulus() { return mModulus; }
  const Buffer& modulus() const { return mModulus; }
  void setModulus(Buffer value) { mModulus = std::move(value); }
  std::uint64_t modulusLength() const { return mModulusLength; }
  void setModulusLength(std::uint64_t value) { mModulusLength = value; }

  const std::string& start_date() const { return mStartDate; }
  void setStart_date(std::string value) { mStartDate = std::move(value); }
  const std::string& end_date() const { return mEndDate; }
  void setEnd_date(std::string value) { mEndDate = std::move(value); }
  const std::string& CommonName() const { return mCommonName; }
  void setCommonName(std::string value) { mCommonName = std::move(value); }
  const std::string& subject() const { return mSubject; }
  void setSubject(std::string value) { mSubject = std::move(value); }
  const std::string& issuername() const { return mIssuerName; }
  void setIssuername(std::string value) { mIssuerName = std::move(value); }

  // The certificate as one line of Base64 of its DER, zero-terminated in the buffer.
  Buffer& certificate() { return mCertificate; }
  const Buffer& certificate() const { return mCertificate; }
  void setCertificate(Buffer value) { mCertificate = std::move(value); }
  // The certificate's DER; X509CertLength bytes are used.
  Buffer& X509Cert() { return mX509Cert; }
  const Buffer& X509Cert() const { return mX509Cert; }
  void setX509Cert(Buffer value) { mX509Cert = std::move(value); }
  std::uint64_t X509CertLength() const { return mX509CertLength; }
  void setX509CertLength(std::uint64_t value) { mX509CertLength = value; }

  // Serial number as upper-case hexadecimal text, zero-terminated in the buffer.
  Buffer& serialnumber() { return mSerialNumber; }
  const Buffer& serialnumber() const { return mSerialNumber; }
  void setSerialnumber(Buffer value) { mSerialNumber = std::move(value); }
  std::uint64_t serialnumberlength() const { return mSerialNumberLength; }
  void setSerialnumberlength(std::uint64_t value) { mSerialNumberLength = value; }
  const std::string& strSerialnumber() const { return mStrSerialNumber; }
  void setStrSerialnumber(std::string value) { mStrSerialNumber = std::move(value); }

  std::uint8_t isExpired() const { return mIsExpired; }
  void setIsExpired(std::uint8_t value) { mIsExpired = value; }
  std::int8_t usageType() const { return mUsageType; }
  void setUsageType(std::int8_t value) { mUsageType = value; }

 private:
  std::uint64_t mPubKeyHandle = 0;
  std::uint64_t mPriKeyHandle = 0;
  std::uint64_t mCertificateHandle = 0;
  Buffer mModulus;
  std::uint64_t mModulusLength = 0;
  std::string mStartDate;
  std::string mEndDate;
  std::string mCommonName;
  std::string mSubject;
  std::string mIssuerName;
  Buffer mCertificate;
  Buffer mX509Cert;
  std::uint64_t mX509CertLength = 0;
  Buffer mSerialNumber;
  std::uint64_t mSerialNumberLength = 0;
  std::string mStrSerialNumber;
  std::uint8_t mIsExpired = 0;
  std::int8_t mUsageType = 0;
};
