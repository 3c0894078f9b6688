#pragma once
// The OpenSSL binding's lower half: OpenSSL is never linked. Its crypto and SSL libraries are
// loaded at run time (dlopen, crypto first) and every call goes through one table of entry
// points filled by export name. Three API generations are known: 1.0, 1.1 and 3.x.
//
//  - OpenSSLAPIVersion: the generation to load (0 = 1.0, 1 = 1.1, 2 = 3.x); the creators of TLS
//    handlers write it before the first load. Once loaded, OpenSSLLoadedAPIVersion is the
//    generation every branch reads, whatever is written later.
//  - OpenSSL: the entry-point table. A slot is null while unresolved. Read it only after
//    EnsureOpenSSLLoaded (module vxrIdSSLOpenSSL) returned, which orders the reads after the load.
//  - LoadOpenSSLEntryPoints, UnloadOpenSSLLibraries, ResetOpenSSLEntryPoints, the failed list
//    (OpenSSLFailedToLoad) and the library handles.
//  - The binding's exception tree (EIdOpenSSLError ...) with the raisers that append OpenSSL's
//    own error text.
//  - The hashing hooks (digests through EVP, HMAC through the 1.0 HMAC API), installed into the
//    foundation's digest routines at start-up, and the FIPS-mode switch.
//  - Thin wrappers for what OpenSSL offers only as macros (control commands, error codes).
//
// OpenSSL's own headers are included for their types and constants only. The compatibility
// macros that share a name with a slot or a wrapper of this module are undefined below, so the
// names always mean the table's slots and this module's wrappers.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/dh.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/foundation/vxrBase_Helpers.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Types.h"

#undef BIO_get_mem_data
#undef BIO_pending
#undef BIO_should_retry
#undef CRYPTO_cleanup_all_ex_data
#undef CRYPTO_num_locks
#undef CRYPTO_set_locking_callback
#undef ERR_free_strings
#undef ERR_put_error
#undef EVP_CIPHER_CTX_flags
#undef EVP_CIPHER_flags
#undef EVP_CIPHER_type
#undef EVP_MD_CTX_create
#undef EVP_MD_CTX_destroy
#undef EVP_MD_CTX_init
#undef EVP_MD_block_size
#undef EVP_MD_size
#undef EVP_MD_type
#undef EVP_cleanup
#undef OPENSSL_add_all_algorithms_noconf
#undef OPENSSL_malloc
#undef OpenSSL_add_all_algorithms
#undef OpenSSL_add_all_ciphers
#undef OpenSSL_add_all_digests
#undef RAND_cleanup
#undef SSL_COMP_free_compression_methods
#undef SSL_CTX_add0_chain_cert
#undef SSL_CTX_clear_chain_certs
#undef SSL_CTX_set_ecdh_auto
#undef SSL_CTX_set_max_proto_version
#undef SSL_CTX_set_min_proto_version
#undef SSL_CTX_set_mode
#undef SSL_CTX_set_tmp_dh
#undef SSL_get_app_data
#undef SSL_get_peer_certificate
#undef SSL_library_init
#undef SSL_load_error_strings
#undef SSL_set_app_data
#undef SSL_set_tlsext_host_name
#undef SSLeay
#undef SSLeay_version
#undef SSLerr
#undef SSLv23_client_method
#undef SSLv23_method
#undef SSLv23_server_method
#undef X509_LOOKUP_load_file
#undef X509_NAME_hash
#undef X509_STORE_CTX_get_app_data
#undef X509err
#undef sk_dup
#undef sk_find
#undef sk_free
#undef sk_new
#undef sk_new_null
#undef sk_num
#undef sk_pop_free
#undef sk_push
#undef sk_value

namespace ferrowire {

// The API generations (values of OpenSSLAPIVersion).
inline constexpr uint8_t OpenSSLAPI_1_0 = 0;
inline constexpr uint8_t OpenSSLAPI_1_1 = 1;
inline constexpr uint8_t OpenSSLAPI_3_0 = 2;

// The generation to load. Starts at 3.x.
extern std::atomic<uint8_t> OpenSSLAPIVersion;
// The generation of the libraries loaded (or being loaded); OpenSSLAPIVersion while none is.
uint8_t OpenSSLLoadedAPIVersion();

// ---------------------------------------------------------------------------------------------
// The entry-point table

// When an entry point must be present for a load to succeed.
enum TIdOpenSSLRequirement : uint8_t {
  oreAll,        // on every generation
  ore1_0,        // on 1.0 only
  ore1_1And3,    // on 1.1 and 3.x
  ore1_0And1_1,  // on 1.0 and 1.1
  oreOptional
};

// A slot that is resolved and never called.
using TIdOpenSSLProc = void (*)();
// The callback of the 1.0 locking scheme: (mode, lock number, file, line).
using TIdOpenSSLLockingCallback = void (*)(int mode, int n, const char* file, int line);

// X(name, requirement): a slot typed as OpenSSL 3's declaration of that name.
// T(name, type, requirement): a slot of the given type (names OpenSSL 3 no longer declares,
// slots read under a 3.x name, and slots never called).
// The names in the SSL library are those beginning SSL_, SSLv, TLS or DTLS, and
// BIO_should_retry; all others are in the crypto library.
// clang-format off
#define FERROWIRE_OPENSSL_ENTRY_POINTS(X, T)                                                   \
  /* SSL library, on every generation */                                                       \
  X(SSL_CTX_set_cipher_list, oreAll) X(SSL_CTX_new, oreAll) X(SSL_CTX_free, oreAll)           \
  X(SSL_set_fd, oreAll) T(SSL_CTX_use_PrivateKey_file, TIdOpenSSLProc, oreAll)                \
  X(SSL_CTX_use_PrivateKey, oreAll) X(SSL_CTX_use_certificate, oreAll)                        \
  T(SSL_CTX_use_certificate_file, TIdOpenSSLProc, oreAll) X(SSL_state_string_long, oreAll)    \
  X(SSL_alert_desc_string_long, oreAll) X(SSL_alert_type_string_long, oreAll)                 \
  T(SSL_get_peer_certificate, decltype(&::SSL_get1_peer_certificate), oreAll)                 \
  X(SSL_CTX_set_verify, oreAll) X(SSL_CTX_set_verify_depth, oreAll)                           \
  T(SSL_CTX_get_verify_depth, TIdOpenSSLProc, oreAll) X(SSL_CTX_set_default_passwd_cb, oreAll)\
  X(SSL_CTX_set_default_passwd_cb_userdata, oreAll) X(SSL_CTX_check_private_key, oreAll)      \
  X(SSL_new, oreAll) X(SSL_free, oreAll) X(SSL_accept, oreAll) X(SSL_connect, oreAll)         \
  X(SSL_read, oreAll) X(SSL_write, oreAll) X(SSL_ctrl, oreAll)                                \
  T(SSL_callback_ctrl, TIdOpenSSLProc, oreAll) X(SSL_CTX_ctrl, oreAll)                        \
  T(SSL_CTX_callback_ctrl, TIdOpenSSLProc, oreAll) X(SSL_get_error, oreAll)                   \
  X(SSL_shutdown, oreAll) T(SSL_set_shutdown, TIdOpenSSLProc, oreAll)                         \
  T(SSL_CTX_load_verify_locations, TIdOpenSSLProc, oreAll) X(SSL_get_session, oreAll)         \
  X(SSL_SESSION_get_id, oreAll) X(SSL_copy_session_id, oreAll)                                \
  T(SSL_load_client_CA_file, TIdOpenSSLProc, oreAll) X(SSL_CTX_set_client_CA_list, oreAll)    \
  X(SSL_CTX_set_default_verify_paths, oreAll) X(SSL_CTX_set_session_id_context, oreAll)       \
  X(SSL_CIPHER_description, oreAll) X(SSL_get_current_cipher, oreAll)                         \
  X(SSL_CIPHER_get_name, oreAll) X(SSL_CIPHER_get_version, oreAll)                            \
  X(SSL_CIPHER_get_bits, oreAll) X(SSL_CTX_get_cert_store, oreAll)                            \
  /* X509 and names */                                                                         \
  X(d2i_X509_NAME, oreAll) X(i2d_X509_NAME, oreAll) X(X509_NAME_oneline, oreAll)              \
  X(X509_NAME_cmp, oreAll) T(X509_NAME_hash, decltype(&::X509_NAME_hash_ex), oreAll)          \
  X(X509_get_issuer_name, oreAll) X(X509_get_subject_name, oreAll) X(X509_digest, oreAll)     \
  X(X509_STORE_add_cert, oreAll) X(X509_STORE_add_crl, oreAll)                                \
  X(X509_STORE_CTX_get_error, oreAll) X(X509_STORE_CTX_get_error_depth, oreAll)               \
  X(X509_STORE_CTX_get_current_cert, oreAll) X(X509_STORE_add_lookup, oreAll)                 \
  X(X509_STORE_load_locations, oreAll) T(X509V3_set_ctx, TIdOpenSSLProc, oreAll)              \
  X(X509_get_default_cert_file, oreAll) X(X509_get_default_cert_file_env, oreAll)             \
  X(X509_free, oreAll) T(X509_NAME_new, TIdOpenSSLProc, oreAll) X(X509_NAME_free, oreAll)     \
  T(X509_NAME_add_entry_by_txt, TIdOpenSSLProc, oreAll) X(X509_INFO_free, oreAll)             \
  X(X509_get_serialNumber, oreAll)                                                             \
  /* encoding and PEM */                                                                       \
  T(i2d_DSAPrivateKey, TIdOpenSSLProc, oreAll) T(d2i_DSAPrivateKey, TIdOpenSSLProc, oreAll)   \
  T(d2i_PrivateKey, TIdOpenSSLProc, oreAll) X(d2i_PrivateKey_bio, oreAll)                     \
  X(d2i_X509_bio, oreAll) X(d2i_PKCS12_bio, oreAll) X(PKCS12_parse, oreAll) X(d2i_X509, oreAll)\
  T(d2i_DHparams, TIdOpenSSLProc, oreAll) T(i2d_NETSCAPE_CERT_SEQUENCE, TIdOpenSSLProc, oreAll)\
  X(PEM_X509_INFO_read_bio, oreAll) X(PEM_read_bio_X509_AUX, oreAll)                          \
  T(PKCS12_create, TIdOpenSSLProc, oreAll) T(i2d_PKCS12_bio, TIdOpenSSLProc, oreAll)          \
  X(PKCS12_free, oreAll)                                                                       \
  /* random and DES (RAND_screen and RAND_event exist on Windows only) */                      \
  T(RAND_bytes, TIdOpenSSLProc, oreAll) T(RAND_pseudo_bytes, TIdOpenSSLProc, oreAll)          \
  T(RAND_seed, TIdOpenSSLProc, oreAll) T(RAND_add, TIdOpenSSLProc, oreAll)                    \
  T(RAND_status, TIdOpenSSLProc, oreAll) T(RAND_screen, void (*)(), oreOptional)              \
  T(RAND_event, TIdOpenSSLProc, oreOptional) X(DES_set_odd_parity, oreAll)                    \
  X(DES_set_key, oreAll) X(DES_ecb_encrypt, oreAll)                                            \
  /* errors (ERR_remove_state: see the loader) */                                              \
  X(ERR_peek_last_error, oreAll) X(ERR_clear_error, oreAll)                                    \
  T(ERR_remove_state, void (*)(unsigned long), oreOptional)                                   \
  /* BIO */                                                                                    \
  X(BIO_new, oreAll) X(BIO_free, oreAll) X(BIO_new_mem_buf, oreAll) X(BIO_s_mem, oreAll)      \
  X(BIO_ctrl, oreAll) T(BIO_new_file, TIdOpenSSLProc, oreAll)                                  \
  /* EVP */                                                                                    \
  X(EVP_sha1, oreAll) X(EVP_md5, oreAll) T(EVP_des_cfb64, TIdOpenSSLProc, oreAll)             \
  T(EVP_DigestInit, TIdOpenSSLProc, oreAll) X(EVP_DigestInit_ex, oreAll)                      \
  X(EVP_DigestUpdate, oreAll) X(EVP_DigestFinal_ex, oreAll)                                    \
  T(EVP_EncryptUpdate, TIdOpenSSLProc, oreAll) T(EVP_DecryptUpdate, TIdOpenSSLProc, oreAll)   \
  X(EVP_PKEY_type, oreAll) X(EVP_PKEY_new, oreAll) X(EVP_PKEY_free, oreAll)                   \
  T(EVP_PKEY_assign, TIdOpenSSLProc, oreAll) T(EVP_get_cipherbyname, TIdOpenSSLProc, oreAll)  \
  T(EVP_get_digestbyname, TIdOpenSSLProc, oreAll) T(EVP_MD_type, TIdOpenSSLProc, oreAll)      \
  T(EVP_MD_size, TIdOpenSSLProc, oreAll) T(EVP_MD_block_size, TIdOpenSSLProc, oreAll)         \
  T(EVP_MD_CTX_md, TIdOpenSSLProc, oreAll) T(EVP_CIPHER_CTX_cipher, TIdOpenSSLProc, oreAll)   \
  T(EVP_CIPHER_CTX_get_app_data, TIdOpenSSLProc, oreAll)                                       \
  T(EVP_CIPHER_CTX_set_app_data, TIdOpenSSLProc, oreAll)                                       \
  /* other */                                                                                  \
  X(DH_free, oreAll) X(HMAC_Init_ex, oreAll) X(HMAC_Update, oreAll) X(HMAC_Final, oreAll)     \
  X(OBJ_obj2nid, oreAll) T(OBJ_nid2obj, TIdOpenSSLProc, oreAll) X(OBJ_nid2ln, oreAll)         \
  T(OBJ_nid2sn, TIdOpenSSLProc, oreAll) T(ASN1_INTEGER_set, TIdOpenSSLProc, oreAll)           \
  X(ASN1_INTEGER_get, oreAll) T(ASN1_INTEGER_to_BN, TIdOpenSSLProc, oreAll)                   \
  T(ASN1_STRING_type_new, TIdOpenSSLProc, oreAll) T(ASN1_STRING_free, TIdOpenSSLProc, oreAll) \
  X(ASN1_dup, oreAll) T(CRYPTO_set_mem_functions, TIdOpenSSLProc, oreAll)                     \
  X(CRYPTO_malloc, oreAll) X(CRYPTO_free, oreAll)                                              \
  /* stack functions: "OPENSSL_sk_num" and so on from 1.1, "sk_num" on 1.0 */                  \
  T(sk_num, decltype(&::OPENSSL_sk_num), oreAll) T(sk_new, decltype(&::OPENSSL_sk_new), oreAll)\
  T(sk_new_null, decltype(&::OPENSSL_sk_new_null), oreAll)                                     \
  T(sk_free, decltype(&::OPENSSL_sk_free), oreAll) T(sk_push, decltype(&::OPENSSL_sk_push), oreAll)\
  T(sk_dup, decltype(&::OPENSSL_sk_dup), oreAll) T(sk_find, decltype(&::OPENSSL_sk_find), oreAll)\
  T(sk_value, decltype(&::OPENSSL_sk_value), oreAll)                                           \
  T(sk_pop_free, decltype(&::OPENSSL_sk_pop_free), oreOptional)                                \
  /* 1.0 only */                                                                               \
  T(SSL_load_error_strings, void (*)(), ore1_0) T(SSL_library_init, int (*)(), ore1_0)        \
  T(SSLeay_version, TIdOpenSSLProc, ore1_0) T(SSLeay, unsigned long (*)(), ore1_0)            \
  T(CRYPTO_lock, TIdOpenSSLProc, ore1_0) T(CRYPTO_num_locks, int (*)(), ore1_0)               \
  T(CRYPTO_set_locking_callback, void (*)(TIdOpenSSLLockingCallback), ore1_0)                 \
  T(ERR_free_strings, void (*)(), ore1_0) T(EVP_MD_CTX_init, void (*)(EVP_MD_CTX*), ore1_0)   \
  T(EVP_MD_CTX_cleanup, int (*)(EVP_MD_CTX*), ore1_0)                                          \
  T(EVP_CIPHER_CTX_flags, TIdOpenSSLProc, ore1_0) T(HMAC_CTX_init, void (*)(HMAC_CTX*), ore1_0)\
  T(HMAC_CTX_cleanup, void (*)(HMAC_CTX*), ore1_0) T(CRYPTO_mem_leaks, TIdOpenSSLProc, ore1_0)\
  T(CRYPTO_set_mem_debug_functions, TIdOpenSSLProc, ore1_0)                                    \
  T(OpenSSL_add_all_algorithms, TIdOpenSSLProc, oreOptional)                                   \
  T(OpenSSL_add_all_ciphers, void (*)(), ore1_0) T(OpenSSL_add_all_digests, void (*)(), ore1_0)\
  T(EVP_cleanup, void (*)(), ore1_0)                                                           \
  /* 1.1 and 3.x only */                                                                       \
  X(OpenSSL_version_num, ore1_1And3) X(OpenSSL_version, ore1_1And3) X(TLS_method, ore1_1And3)  \
  X(SSL_get_version, ore1_1And3) X(SSL_get_ex_data_X509_STORE_CTX_idx, ore1_1And3)             \
  /* 1.0 and 1.1 only */                                                                       \
  T(EVP_CIPHER_flags, TIdOpenSSLProc, ore1_0And1_1) T(EVP_CIPHER_type, TIdOpenSSLProc, ore1_0And1_1)\
  T(CRYPTO_mem_ctrl, TIdOpenSSLProc, ore1_0And1_1)                                             \
  /* optional, called */                                                                       \
  X(SSL_CTX_use_certificate_chain_file, oreOptional) X(SSL_pending, oreOptional)               \
  T(SSLv2_method, const SSL_METHOD* (*)(), oreOptional)                                        \
  T(SSLv2_server_method, const SSL_METHOD* (*)(), oreOptional)                                 \
  T(SSLv2_client_method, const SSL_METHOD* (*)(), oreOptional)                                 \
  T(SSLv3_method, const SSL_METHOD* (*)(), oreOptional)                                        \
  T(SSLv3_server_method, const SSL_METHOD* (*)(), oreOptional)                                 \
  T(SSLv3_client_method, const SSL_METHOD* (*)(), oreOptional)                                 \
  T(SSLv23_method, const SSL_METHOD* (*)(), oreOptional)                                       \
  T(SSLv23_server_method, const SSL_METHOD* (*)(), oreOptional)                                \
  T(SSLv23_client_method, const SSL_METHOD* (*)(), oreOptional)                                \
  X(TLSv1_method, oreOptional) X(TLSv1_server_method, oreOptional)                             \
  X(TLSv1_client_method, oreOptional) X(TLSv1_1_method, oreOptional)                           \
  X(TLSv1_1_server_method, oreOptional) X(TLSv1_1_client_method, oreOptional)                  \
  X(TLSv1_2_method, oreOptional) X(TLSv1_2_server_method, oreOptional)                         \
  X(TLSv1_2_client_method, oreOptional) X(SSL_set_ex_data, oreOptional)                        \
  X(SSL_get_ex_data, oreOptional) X(SSL_CTX_set_alpn_protos, oreOptional)                      \
  X(SSL_CTX_set_alpn_select_cb, oreOptional) X(SSL_get0_alpn_selected, oreOptional)            \
  X(SSL_set_bio, oreOptional) T(BIO_should_retry, int (*)(BIO*), oreOptional)                  \
  T(SSL_state, int (*)(const SSL*), oreOptional) X(SSL_get_state, oreOptional)                 \
  X(SSL_COMP_get_compression_methods, oreOptional)                                             \
  T(SSL_COMP_free_compression_methods, void (*)(), oreOptional)                                \
  X(X509_LOOKUP_ctrl, oreOptional) X(X509_STORE_CTX_get_ex_data, oreOptional)                  \
  X(X509_print, oreOptional) T(RAND_cleanup, void (*)(), oreOptional)                          \
  T(ERR_put_error, void (*)(int, int, int, const char*, int), oreOptional) X(ERR_new, oreOptional)\
  X(ERR_set_debug, oreOptional) X(ERR_set_error, oreOptional) X(ERR_get_error, oreOptional)   \
  X(ERR_peek_error, oreOptional) X(ERR_error_string_n, oreOptional)                            \
  X(ERR_remove_thread_state, oreOptional) T(CRYPTO_cleanup_all_ex_data, void (*)(), oreOptional)\
  X(RSA_free, oreOptional) X(BIO_read, oreOptional) X(BIO_write, oreOptional)                  \
  X(PEM_read_bio_X509, oreOptional) X(PEM_read_bio_RSAPrivateKey, oreOptional)                 \
  X(PEM_read_bio_RSAPublicKey, oreOptional) X(PEM_read_bio_PrivateKey, oreOptional)            \
  X(PEM_read_bio_DHparams, oreOptional) X(EVP_sha224, oreOptional) X(EVP_sha256, oreOptional)  \
  X(EVP_sha384, oreOptional) X(EVP_sha512, oreOptional) X(EVP_md4, oreOptional)                \
  T(EVP_MD_CTX_create, EVP_MD_CTX* (*)(), oreOptional)                                         \
  T(EVP_MD_CTX_destroy, void (*)(EVP_MD_CTX*), oreOptional) X(EVP_MD_CTX_new, oreOptional)     \
  X(EVP_MD_CTX_free, oreOptional) X(EVP_DigestSignInit, oreOptional)                           \
  X(EVP_DigestSignFinal, oreOptional) X(EVP_PKEY_set1_RSA, oreOptional)                        \
  X(EVP_PKEY_get1_EC_KEY, oreOptional) T(FIPS_mode_set, int (*)(int), oreOptional)             \
  T(FIPS_mode, int (*)(), oreOptional)                                                         \
  /* optional: the exported option setters of 1.1 and 3.x, the accessors of certificates     \
     and contexts that 1.1 made opaque, and the lookup-method table of 1.1 and 3.x */          \
  X(SSL_CTX_set_options, oreOptional) X(SSL_CTX_clear_options, oreOptional)                    \
  X(X509_get_version, oreOptional) X(X509_get0_notBefore, oreOptional)                         \
  X(X509_get0_notAfter, oreOptional) X(X509_get0_signature, oreOptional)                       \
  X(X509_get_signature_nid, oreOptional) X(ASN1_STRING_length, oreOptional)                    \
  X(ASN1_STRING_get0_data, oreOptional) X(ASN1_STRING_type, oreOptional)                       \
  X(SSL_CTX_set_info_callback, oreOptional) X(SSL_CTX_get_default_passwd_cb, oreOptional)      \
  X(SSL_CTX_get_default_passwd_cb_userdata, oreOptional) X(X509_LOOKUP_meth_new, oreOptional)  \
  X(X509_LOOKUP_meth_set_ctrl, oreOptional) X(X509_LOOKUP_meth_free, oreOptional)           \
  /* optional: the peer-name check of 1.0.2 and later */                                     \
  X(SSL_get0_param, oreOptional) X(X509_VERIFY_PARAM_set1_host, oreOptional)                  \
  X(X509_VERIFY_PARAM_set1_ip_asc, oreOptional) X(X509_VERIFY_PARAM_set_hostflags, oreOptional) \
  /* optional: why a peer's certificate was refused */                                       \
  X(SSL_get_verify_result, oreOptional) X(X509_verify_cert_error_string, oreOptional)           \
  /* optional: what the system TLS provider layer (platform/sspi) builds on */                 \
  X(SSL_do_handshake, oreOptional) X(SSL_set_connect_state, oreOptional)                       \
  X(SSL_use_certificate, oreOptional) X(SSL_use_PrivateKey, oreOptional)                       \
  X(SSL_CTX_set_client_cert_cb, oreOptional) X(SSL_get_peer_cert_chain, oreOptional)           \
  X(SSL_CIPHER_get_cipher_nid, oreOptional) X(SSL_CIPHER_get_digest_nid, oreOptional)          \
  X(SSL_CIPHER_get_kx_nid, oreOptional) X(SSL_version, oreOptional) X(SSL_in_init, oreOptional)\
  X(SSL_CTX_set_security_level, oreOptional) X(SSL_get_client_CA_list, oreOptional)            \
  X(SSL_set_alpn_protos, oreOptional) X(SSL_set_cipher_list, oreOptional)                      \
  X(X509_STORE_new, oreOptional) X(X509_STORE_free, oreOptional)                               \
  X(X509_STORE_set_default_paths, oreOptional) X(X509_STORE_CTX_new, oreOptional)              \
  X(X509_STORE_CTX_init, oreOptional) X(X509_STORE_CTX_free, oreOptional)                      \
  X(X509_verify_cert, oreOptional) X(X509_check_host, oreOptional)                             \
  X(X509_check_ip_asc, oreOptional) X(X509_get_extended_key_usage, oreOptional)                \
  X(X509_get_extension_flags, oreOptional) X(X509_up_ref, oreOptional)                         \
  X(EVP_PKEY_up_ref, oreOptional) X(X509_check_private_key, oreOptional)                       \
  X(i2d_X509, oreOptional) X(EVP_PKEY_get_bits, oreOptional)                                 \
  /* optional: a context's own store, the system roots looked up as needed */               \
  X(SSL_CTX_set_cert_store, oreOptional) X(X509_LOOKUP_hash_dir, oreOptional)                 \
  X(X509_LOOKUP_meth_set_get_by_subject, oreOptional) X(X509_LOOKUP_get_store, oreOptional)   \
  X(X509_OBJECT_set1_X509, oreOptional) X(X509_get_default_cert_dir, oreOptional)             \
  X(X509_get_default_cert_dir_env, oreOptional) X(ERR_set_mark, oreOptional)                  \
  X(ERR_pop_to_mark, oreOptional)
// clang-format on

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// One slot per entry point, null while unresolved.
struct TIdOpenSSLEntryPoints {
#define FERROWIRE_OPENSSL_SLOT(name, requirement) decltype(&::name) name = nullptr;
#define FERROWIRE_OPENSSL_TYPED_SLOT(name, type, requirement) \
  std::type_identity_t<type> name = nullptr;
  FERROWIRE_OPENSSL_ENTRY_POINTS(FERROWIRE_OPENSSL_SLOT, FERROWIRE_OPENSSL_TYPED_SLOT)
#undef FERROWIRE_OPENSSL_SLOT
#undef FERROWIRE_OPENSSL_TYPED_SLOT
};
#pragma GCC diagnostic pop

// The table.
extern TIdOpenSSLEntryPoints OpenSSL;

// A slot read as the signature an older generation gives the same export.
template <class To, class From>
To OpenSSLSlotAs(From slot)
{
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(slot));
}

// Loads the two libraries (crypto first) and resolves the table; true when nothing failed. A
// second call after a failure resumes with what is still missing.
bool LoadOpenSSLEntryPoints();
// OpenSSL's clean-up calls, both libraries freed, the table reset.
void UnloadOpenSSLLibraries();
// Every slot null.
void ResetOpenSSLEntryPoints();
// The library folder is the one SetOpenSSLLibraryPath (vxrBase_Helpers) stores; the loader reads
// it when it loads a library.
// The generation the last load asked for ("1.0", "1.1" or "3.x"); empty before any load.
std::string GetOpenSSLVersionText();
// The crypto library's handle (dlopen); null when not loaded.
void* GetCryptoLibraryHandle();
// What went wrong in the last load attempt, as comma text: "Failed to load <file>." lines and
// the export names of required entry points not found.
std::string OpenSSLFailedToLoad();

// The file names of a generation. The SSL library has a second name only on 1.0.
std::string OpenSSLCryptoLibraryName(uint8_t api);
std::string OpenSSLSSLLibraryName(uint8_t api);
std::string OpenSSLSSLLibrarySecondName(uint8_t api);

// ---------------------------------------------------------------------------------------------
// Exceptions

// The root of the binding's errors, among the errors of the socket layer.
using TIdSocketLayerError = net::NetError;
FERROWIRE_EXCEPTION_CLASS(EIdOpenSSLError, TIdSocketLayerError);

// A failure reported through OpenSSL's error queue. RaiseException takes the queue's first
// error; RaiseExceptionCode a given one. The text is one line: the caller's message, ": " and
// OpenSSL's text of the code (the code's text alone when the message is empty).
class EIdOpenSSLAPICryptoError : public EIdOpenSSLError {
 public:
  explicit EIdOpenSSLAPICryptoError(std::string message, uint32_t errorCode = 0)
      : EIdOpenSSLError(std::move(message)), ErrorCode(errorCode)
  {}
  FERROWIRE_EXCEPTION_MEMBERS(EIdOpenSSLAPICryptoError)

  [[noreturn]] static void RaiseException(const std::string& AMsg = {});
  [[noreturn]] static void RaiseExceptionCode(uint32_t AErrCode, const std::string& AMsg = {});

  uint32_t ErrorCode;
};

// A failed call into the SSL library: the code SSL_get_error gave and the call's own result.
class EIdOpenSSLAPISSLError : public EIdOpenSSLError {
 public:
  explicit EIdOpenSSLAPISSLError(std::string message, uint32_t errorCode = 0, int32_t retCode = 0)
      : EIdOpenSSLError(std::move(message)), ErrorCode(errorCode), RetCode(retCode)
  {}
  FERROWIRE_EXCEPTION_MEMBERS(EIdOpenSSLAPISSLError)

  [[noreturn]] static void RaiseException(const SSL* ASSL, int32_t ARetCode,
                                          const std::string& AMsg = {});
  [[noreturn]] static void RaiseExceptionCode(uint32_t AErrCode, int32_t ARetCode,
                                              const std::string& AMsg = {});

  uint32_t ErrorCode;
  int32_t RetCode;
};

namespace detail {
// Runs the module's start-up once (the hooks installed); the module vxrIdSSLOpenSSL starts it
// before its own, so that it ends after it.
void StartIdSSLOpenSSLHeaders();
// The first error of OpenSSL's queue, taken off it (0: none, or no ERR_get_error).
uint32_t QueuedOpenSSLError();
// The error text of a code: OpenSSL's text of it (at most 159 characters), after the message
// and ": " when there is a message.
std::string OpenSSLErrorText(uint32_t code, const std::string& message);
// The SSL raiser's steps for an exception class E.
template <class E>
[[noreturn]] void RaiseSSLError(uint32_t errCode, int32_t retCode, const std::string& message);
}  // namespace detail

// Declares a subclass of one of the two error classes above with raisers of its own, so that
// EIdDigestInitEx::RaiseException(...) raises an EIdDigestInitEx.
#define FERROWIRE_OPENSSL_CRYPTO_ERROR(Name, Base)                                               \
  class Name : public Base {                                                                     \
   public:                                                                                       \
    using Base::Base;                                                                            \
    FERROWIRE_EXCEPTION_MEMBERS(Name)                                                            \
    [[noreturn]] static void RaiseException(const std::string& AMsg = {})                        \
    {                                                                                            \
      RaiseExceptionCode(::ferrowire::detail::QueuedOpenSSLError(), AMsg);                       \
    }                                                                                            \
    [[noreturn]] static void RaiseExceptionCode(uint32_t AErrCode, const std::string& AMsg = {}) \
    {                                                                                            \
      throw Name(::ferrowire::detail::OpenSSLErrorText(AErrCode, AMsg), AErrCode);               \
    }                                                                                            \
  }

#define FERROWIRE_OPENSSL_SSL_ERROR(Name, Base)                                                \
  class Name : public Base {                                                                   \
   public:                                                                                     \
    using Base::Base;                                                                          \
    FERROWIRE_EXCEPTION_MEMBERS(Name)                                                          \
    [[noreturn]] static void RaiseException(const SSL* ASSL, int32_t ARetCode,                 \
                                            const std::string& AMsg = {})                      \
    {                                                                                          \
      RaiseExceptionCode(                                                                      \
          static_cast<uint32_t>(::ferrowire::OpenSSL.SSL_get_error(ASSL, ARetCode)), ARetCode, \
          AMsg);                                                                               \
    }                                                                                          \
    [[noreturn]] static void RaiseExceptionCode(uint32_t AErrCode, int32_t ARetCode,           \
                                                const std::string& AMsg = {})                  \
    {                                                                                          \
      ::ferrowire::detail::RaiseSSLError<Name>(AErrCode, ARetCode, AMsg);                      \
    }                                                                                          \
  }

// An SSL failure whose cause is in the error queue.
FERROWIRE_OPENSSL_CRYPTO_ERROR(EIdOSSLUnderlyingCryptoError, EIdOpenSSLAPICryptoError);
// The digest errors: set-up and update, finalisation.
FERROWIRE_OPENSSL_CRYPTO_ERROR(EIdDigestError, EIdOpenSSLAPICryptoError);
FERROWIRE_OPENSSL_CRYPTO_ERROR(EIdDigestFinalEx, EIdDigestError);
FERROWIRE_OPENSSL_CRYPTO_ERROR(EIdDigestInitEx, EIdDigestError);
// An algorithm refused because FIPS mode is on.
FERROWIRE_EXCEPTION_CLASS(EIdFIPSAlgorithmNotAllowed, EIdOpenSSLError);

// ---------------------------------------------------------------------------------------------
// Hashing hooks

// The digests the hooks know.
enum TIdHashIntfAlgorithm {
  hiaMD2,
  hiaMD4,
  hiaMD5,
  hiaSHA1,
  hiaSHA224,
  hiaSHA256,
  hiaSHA384,
  hiaSHA512
};

// A state the hooks made (a digest's EVP_MD_CTX, an HMAC's HMAC_CTX), with the generation it was
// made under; Release frees it as that generation wants, and so does its holder's end.
template <class T, void (*ReleaseState)(T*, uint8_t api) noexcept>
class TIdHookState {
 public:
  TIdHookState() = default;
  TIdHookState(T* state, uint8_t api) : State_(state), API_(api) {}
  TIdHookState(TIdHookState&& other) noexcept
      : State_(std::exchange(other.State_, nullptr)), API_(other.API_)
  {}
  TIdHookState& operator=(TIdHookState&& other) noexcept
  {
    if (this != &other) {
      Release();
      State_ = std::exchange(other.State_, nullptr);
      API_ = other.API_;
    }
    return *this;
  }
  ~TIdHookState() { Release(); }

  T* Get() const { return State_; }
  explicit operator bool() const { return State_ != nullptr; }
  void Release() noexcept
  {
    if (T* state = std::exchange(State_, nullptr)) ReleaseState(state, API_);
  }

 private:
  T* State_ = nullptr;
  uint8_t API_ = 0;
};

namespace detail {
// EVP_MD_CTX_free (1.1, 3.x), or EVP_MD_CTX_cleanup and the block freed (1.0).
void ReleaseDigestState(EVP_MD_CTX* ctx, uint8_t api) noexcept;
// HMAC_CTX_cleanup and the block freed.
void ReleaseHMACState(HMAC_CTX* ctx, uint8_t api) noexcept;
}  // namespace detail

// A digest state: an EVP_MD_CTX (on 1.0 a zeroed block of the 1.0 structure).
using TIdHashIntfCtx = TIdHookState<EVP_MD_CTX, detail::ReleaseDigestState>;
// An HMAC state (1.0 only): a zeroed block of the 1.0 HMAC_CTX structure.
using TIdHMACIntfCtx = TIdHookState<HMAC_CTX, detail::ReleaseHMACState>;

// FIPS_mode_set with the value when resolved; true only when it answered 1.
bool OpenSSLSetFIPSMode(bool on);
// FIPS_mode when resolved, true when not 0.
bool OpenSSLGetFIPSMode();
// EVP_DigestInit_ex, EVP_DigestUpdate and EVP_DigestFinal_ex all resolved.
bool OpenSSLIsHashingIntfAvail();
// The digest's constructor resolved (never MD2).
bool OpenSSLIsHashIntfAvail(TIdHashIntfAlgorithm algorithm);
// A new digest state set up for the algorithm (an empty state for MD2); a failed set-up raises
// EIdDigestInitEx "EVP_DigestInit_ex error".
TIdHashIntfCtx OpenSSLGetHashInst(TIdHashIntfAlgorithm algorithm);
// Adds bytes; a failure raises EIdDigestInitEx "EVP_DigestUpdate error".
void OpenSSLUpdateHashInst(TIdHashIntfCtx& ctx, const void* data, size_t size);
// The digest; the state is released. A failure raises EIdDigestFinalEx "EVP_DigestFinal_ex error".
TBytes OpenSSLFinalHashInst(TIdHashIntfCtx& ctx);
// The 1.0 HMAC interface (HMAC_CTX_init ... HMAC_CTX_cleanup) resolved.
bool OpenSSLIsHMACAvail();
// The digest's constructor resolved (MD5 to SHA-512).
bool OpenSSLIsHMACIntfAvail(TIdHashIntfAlgorithm algorithm);
TIdHMACIntfCtx OpenSSLGetHMACInst(TIdHashIntfAlgorithm algorithm, const TBytes& key);
void OpenSSLUpdateHMACInst(TIdHMACIntfCtx& ctx, const void* data, size_t size);
TBytes OpenSSLFinalHMACInst(TIdHMACIntfCtx& ctx);
// Raises EIdFIPSAlgorithmNotAllowed "Algorithm <name> not permitted in FIPS mode" when FIPS mode
// is on.
void CheckFIPSAlgorithm(const std::string& name);

// ---------------------------------------------------------------------------------------------
// Wrappers of OpenSSL's macros (each passes its arguments to the named entry point)

inline constexpr int SSL_CTRL_OPTIONS_1_0 = 32;
inline constexpr int SSL_CTRL_CLEAR_OPTIONS_1_0 = 77;
inline constexpr int SSL_CTRL_SET_ECDH_AUTO_1_0 = 94;

// Set and clear options: the exported functions on 1.1 and 3.x, control commands 32 and 77 on
// 1.0. (OpenSSL 3 declares functions of the OpenSSL names, hence names of our own.)
uint64_t SetSSLCtxOptions(SSL_CTX* ctx, uint64_t options);
uint64_t ClearSSLCtxOptions(SSL_CTX* ctx, uint64_t options);
long SSL_CTX_set_mode(SSL_CTX* ctx, long mode);
long SSL_CTX_set_min_proto_version(SSL_CTX* ctx, long version);
long SSL_CTX_set_max_proto_version(SSL_CTX* ctx, long version);
long SSL_CTX_set_tmp_dh(SSL_CTX* ctx, DH* dh);
long SSL_CTX_set_ecdh_auto(SSL_CTX* ctx, bool on);
long SSL_CTX_add0_chain_cert(SSL_CTX* ctx, X509* certificate);
long SSL_CTX_clear_chain_certs(SSL_CTX* ctx);
// The host name is sent in the system's 8-bit code page.
long SSL_set_tlsext_host_name(SSL* ssl, const std::string& hostName);
long BIO_get_mem_data(BIO* bio, char** data);
long BIO_pending(BIO* bio);
int X509_LOOKUP_load_file(X509_LOOKUP* lookup, const char* file, long type);
int SSL_set_app_data(SSL* ssl, void* object);
void* SSL_get_app_data(const SSL* ssl);
void* X509_STORE_CTX_get_app_data(X509_STORE_CTX* ctx);
// A copy of a name, made by ASN1_dup through the name's own encoder and decoder.
X509_NAME* DuplicateX509Name(const X509_NAME* name);
// The library and the reason of an error code, by the loaded generation: 3.x keeps the library
// in bits 23-30 and the reason in bits 0-22, the older ones the library in bits 24-31 and the
// reason in bits 0-11.
int ERR_GET_LIB(uint32_t code);
int ERR_GET_REASON(uint32_t code);
void* OPENSSL_malloc(size_t size);
// Pushes an SSL (library 20) or X509 (library 11) error onto OpenSSL's error queue.
void SSLerr(int function, int reason);
void X509err(int function, int reason);
// PEM_read_bio_X509, PEM_read_bio_RSAPrivateKey, PEM_read_bio_RSAPublicKey,
// PEM_read_bio_PrivateKey, PEM_read_bio_DHparams and EVP_DigestUpdate are called as the table's
// slots of those names, with the same arguments.
// RAND_screen and RAND_cleanup, each only when resolved.
void RAND_screen();
void RAND_cleanup();

// ---------------------------------------------------------------------------------------------
// Texts

namespace IdSSLOpenSSLHeadersTexts {
inline constexpr const char* FailedToLoad = "Failed to load %s.";
inline constexpr const char* DigestInitEx = "EVP_DigestInit_ex error";
inline constexpr const char* DigestUpdate = "EVP_DigestUpdate error";
inline constexpr const char* DigestFinalEx = "EVP_DigestFinal_ex error";
inline constexpr const char* EOFViolation = "EOF was observed that violates the protocol";
inline constexpr const char* FIPSAlgorithmNotAllowed = "Algorithm %s not permitted in FIPS mode";
inline constexpr const char* HMACNotAvailable = "HMAC SHA256 is not available!";
}  // namespace IdSSLOpenSSLHeadersTexts

// ---------------------------------------------------------------------------------------------

namespace detail {
template <class E>
[[noreturn]] void RaiseSSLError(uint32_t errCode, int32_t retCode, const std::string& message)
{
  const std::string prefix = message.empty() ? std::string() : message + ": ";
  if (errCode == SSL_ERROR_SSL) EIdOSSLUnderlyingCryptoError::RaiseException(message);
  if (errCode == SSL_ERROR_SYSCALL) {
    const uint32_t queued = QueuedOpenSSLError();
    if (queued != 0) EIdOSSLUnderlyingCryptoError::RaiseExceptionCode(queued, message);
    if (retCode == 0) {
      throw E(prefix + IdSSLOpenSSLHeadersTexts::EOFViolation, errCode, retCode);
    }
    if (retCode == -1) net::RaiseSocketError("TLS", errno);
  }
  throw E(OpenSSLErrorText(errCode, message), errCode, retCode);
}
}  // namespace detail

}  // namespace ferrowire
