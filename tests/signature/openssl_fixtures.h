// Keys, a message and signatures made with the openssl command line, so that both
// systems' builds are checked against what OpenSSL makes and checks. Throw-away keys,
// for these tests only. They were made so:
//
//   openssl ecparam -name prime256v1 -genkey -noout -out first.pem       (and second.pem)
//   openssl ec -in first.pem -pubout -out first.pub.pem                  (and second.pub.pem)
//   openssl ecparam -name secp256k1 -genkey -noout -out k1.pem           (k1.pub.pem alike)
//   openssl ecparam -name secp384r1 -genkey -noout -out p384.pem         (p384.pub.pem alike)
//   openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem
//   openssl pkey -in rsa.pem -pubout -out rsa.pub.pem
//   openssl pkcs8 -topk8 -nocrypt -in first.pem -out first.pkcs8.pem
//   openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:korval -in first.pem -out first.enc.pem
//   printf 'korval-signature 1\npath /api/arch\nsigned 2027-01-03T23:10:00Z\n' > head
//   printf '["neo"]\n' > arch
//   cat head arch > message
//   openssl dgst -sha256 -sign first.pem -out first.der message
//   { cat head; printf 'ecdsa-p256-sha256 %s\n' "$(base64 -w0 first.der)"; } > arch.sig
//   openssl dgst -sha256 -sign second.pem -out second.der message
//     (repeated until r came out shorter than 32 bytes, which the Windows side must pad)
//   xxd -i first.der; xxd -i second.der
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace korval::signature::fixtures {

inline constexpr std::string_view kFirstPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEIp1VuvlIrdY/Wk/l801+m1pUqKaf\n"
    "u1YaBm4iLkTuj3K6WDy4xiDH82ICTyIMNJiucTzEXbPiO6o6TwGh7Fynlg==\n"
    "-----END PUBLIC KEY-----\n";
inline constexpr std::string_view kSecondPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAECFwE1fnjegWwGq4DoSvFHxiaF9tc\n"
    "K6QAJbBqxlNPSpcUjPuPd7Ep37Ix+Xc3IsRb3E0wGGY4zq4KKEIhHCpCYA==\n"
    "-----END PUBLIC KEY-----\n";
// Another curve with points of the same size as P-256's.
inline constexpr std::string_view kSecp256k1PublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFYwEAYHKoZIzj0CAQYFK4EEAAoDQgAESSH/M/JOdJs8ttaTyHbGOrRReJqUm/Ju\n"
    "4zaqxuJeQiONr5NJLvTCCEWLyiGhwWwD0extfXVlnoUWQrZm/SCkbw==\n"
    "-----END PUBLIC KEY-----\n";
inline constexpr std::string_view kP384PublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEIq2W8HiCkaWHfcnRPluAJvVT+xZcQRgo\n"
    "v0r/K7CbJon9Q/tT3LuzTytIpGQQPD3UOUYtsU0adBs7eeuoMsGqaaLAh49oqdbf\n"
    "6ec46myqkodItHhfW6Bvb4PRLZTg/csa\n"
    "-----END PUBLIC KEY-----\n";
inline constexpr std::string_view kRsaPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDX1civS42GUBqcMN+urpL0fAXT\n"
    "KKCm0MgV+KkWA3ynODPuD3qNKvfrrplO6815R4y0cYbkmabhejEEYek6ZPob5YwV\n"
    "+RaZPRSaHycFnFbzD5TU9ByK+93phK20353TD0l25wOHWH6RcaCad+7wV10KGDa9\n"
    "r5qyi4a0Gm5ej1OGUwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

inline constexpr std::string_view kHead =
    "korval-signature 1\npath /api/arch\nsigned 2027-01-03T23:10:00Z\n";
inline constexpr std::string_view kDocument = "[\"neo\"]\n";
inline constexpr std::string_view kMessage =
    "korval-signature 1\npath /api/arch\nsigned 2027-01-03T23:10:00Z\n[\"neo\"]\n";
inline constexpr std::string_view kSignatureFile =
    "korval-signature 1\npath /api/arch\nsigned 2027-01-03T23:10:00Z\n"
    "ecdsa-p256-sha256 MEYCIQDrFuqM34coh6LS2uChH0y8aVln7+zIa/HqFSoF6sGBDAIhAKdeqiPVXoBsM4grFdWe"
    "ktPQblILt3XUxW+Ei0PjvBqq\n";
inline constexpr int64_t kSignedAt = 1799017800;  // 2027-01-03T23:10:00Z

// The message's signature by the first key: r and s both with a leading zero byte.
inline const std::vector<uint8_t> kFirstSignature = {
    0x30, 0x46, 0x02, 0x21, 0x00, 0xeb, 0x16, 0xea, 0x8c, 0xdf, 0x87, 0x28, 0x87, 0xa2, 0xd2,
    0xda, 0xe0, 0xa1, 0x1f, 0x4c, 0xbc, 0x69, 0x59, 0x67, 0xef, 0xec, 0xc8, 0x6b, 0xf1, 0xea,
    0x15, 0x2a, 0x05, 0xea, 0xc1, 0x81, 0x0c, 0x02, 0x21, 0x00, 0xa7, 0x5e, 0xaa, 0x23, 0xd5,
    0x5e, 0x80, 0x6c, 0x33, 0x88, 0x2b, 0x15, 0xd5, 0x9e, 0x92, 0xd3, 0xd0, 0x6e, 0x52, 0x0b,
    0xb7, 0x75, 0xd4, 0xc5, 0x6f, 0x84, 0x8b, 0x43, 0xe3, 0xbc, 0x1a, 0xaa};
// By the second key: r of 31 bytes, s of 32 without a leading zero.
inline const std::vector<uint8_t> kSecondSignature = {
    0x30, 0x43, 0x02, 0x1f, 0x53, 0x39, 0xed, 0x96, 0x77, 0xab, 0x92, 0x97, 0x74, 0xc1,
    0x01, 0x4f, 0x15, 0xb2, 0x90, 0x0e, 0xd6, 0x8d, 0x0c, 0x87, 0xcf, 0x50, 0xbe, 0x5d,
    0x1b, 0x16, 0xfc, 0x61, 0x95, 0x20, 0xb3, 0x02, 0x20, 0x07, 0x7e, 0x9d, 0x22, 0xe9,
    0x96, 0x78, 0xd4, 0x43, 0x70, 0x4b, 0xe7, 0x0d, 0x87, 0x0a, 0x77, 0x12, 0x48, 0x3a,
    0x79, 0xf4, 0x9e, 0x1c, 0x6b, 0xec, 0xd9, 0x34, 0x75, 0x86, 0xba, 0x1e, 0x45};

}  // namespace korval::signature::fixtures
