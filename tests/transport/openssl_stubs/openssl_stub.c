/* A stand-in for one library of an older OpenSSL generation (1.0 or 1.1): it exports the names
 * such a library exports, each an empty function, and a few that the loader calls at start-up
 * and shut-down, which record their calls. Built once per library and generation:
 *   STUB_CRYPTO or STUB_SSL   which library
 *   STUB_API=10 or 11         which generation
 * A build leaves a name out by renaming it: -DDES_set_key=omitted_DES_set_key.
 * The tests reach the record and the knobs through the stub_ functions. */

#include <stdio.h>
#include <string.h>

/* Expands to an exported function with no parameters and an empty body, which is enough for the
   name to resolve as a symbol of the built library; callers get no result from it. */
#define STUB_EMPTY(name) \
  void name(void) {}

/* The record of calls, "name,name,". */
static char calls[4096];

/* Appends the name and a comma at the current end of the record, found by strlen since the static
   buffer starts zeroed; after record("A") and record("B") the record reads "A,B,". */
static void record(const char* name)
{
  size_t used = strlen(calls);
  /* The size passed is the space left, so snprintf cuts an entry that does not fit; once 4095
     characters are used, only the terminator fits and further entries add nothing. */
  snprintf(calls + used, sizeof(calls) - used, "%s,", name);
}

const char* stub_calls(void)
{
  /* Hands out the buffer itself, so a pointer kept by the caller shows entries recorded later and
     loses them on stub_clear_calls. */
  return calls;
}

void stub_clear_calls(void)
{
  /* A terminator at the front empties the record: strlen then gives 0, and the next entry starts
     at the beginning. */
  calls[0] = 0;
}

#ifdef STUB_SSL

/* Names exported by the SSL library of both generations, as an X-macro: each X(name) is expanded
   by the macro passed in, here STUB_EMPTY. */
#define STUB_SSL_COMMON(X)                                                                    \
  X(SSL_CTX_set_cipher_list) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_set_fd)                     \
  X(SSL_CTX_use_PrivateKey_file) X(SSL_CTX_use_PrivateKey) X(SSL_CTX_use_certificate)          \
  X(SSL_CTX_use_certificate_file) X(SSL_state_string_long) X(SSL_alert_desc_string_long)       \
  X(SSL_alert_type_string_long) X(SSL_get_peer_certificate) X(SSL_CTX_set_verify)              \
  X(SSL_CTX_set_verify_depth) X(SSL_CTX_get_verify_depth) X(SSL_CTX_set_default_passwd_cb)     \
  X(SSL_CTX_set_default_passwd_cb_userdata) X(SSL_CTX_check_private_key) X(SSL_new)            \
  X(SSL_free) X(SSL_accept) X(SSL_connect) X(SSL_read) X(SSL_write) X(SSL_ctrl)                \
  X(SSL_callback_ctrl) X(SSL_CTX_callback_ctrl) X(SSL_get_error) X(SSL_shutdown)               \
  X(SSL_set_shutdown) X(SSL_CTX_load_verify_locations) X(SSL_get_session) X(SSL_SESSION_get_id)\
  X(SSL_copy_session_id) X(SSL_load_client_CA_file) X(SSL_CTX_set_client_CA_list)              \
  X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_session_id_context)                        \
  X(SSL_CIPHER_description) X(SSL_get_current_cipher) X(SSL_CIPHER_get_name)                   \
  X(SSL_CIPHER_get_version) X(SSL_CIPHER_get_bits) X(SSL_CTX_get_cert_store)                   \
  X(SSL_CTX_use_certificate_chain_file) X(SSL_pending) X(SSL_set_ex_data) X(SSL_get_ex_data)

STUB_SSL_COMMON(STUB_EMPTY)

long SSL_CTX_ctrl(void* ctx, int cmd, long larg, void* parg)
{
  /* Room for the prefix, an int and a long with blanks between them, which stay well under 64
     characters; snprintf cuts anything longer. */
  char text[64];
  (void)ctx;
  (void)parg;
  /* Records the command and argument, not just the name, so a test can tell which control was
     asked for and with what value, e.g. "SSL_CTX_ctrl 32 4,". */
  snprintf(text, sizeof(text), "SSL_CTX_ctrl %d %ld", cmd, larg);
  record(text);
  /* Returns the argument unchanged, so a caller that takes the result as the resulting option mask
     sees exactly the bits it passed. */
  return larg;
}

#if STUB_API == 10

/* What SSL_library_init returns: 1 until stub_set_library_init_result sets another value, which
   then holds, since nothing in this file resets it. */
static int libraryInitResult = 1;

void stub_set_library_init_result(int result)
{
  libraryInitResult = result;
}

void SSL_load_error_strings(void)
{
  /* Only the start-up and shut-down calls record themselves, so the record shows which of them the
     loader made and in what order. */
  record("SSL_load_error_strings");
}

int SSL_library_init(void)
{
  record("SSL_library_init");
  return libraryInitResult;
}

/* Exports only the 1.0 library has; the 1.1 branch replaces them with TLS_method and
   SSL_get_state, among others. */
STUB_EMPTY(SSLv23_method)
STUB_EMPTY(SSLv23_server_method)
STUB_EMPTY(SSLv23_client_method)
STUB_EMPTY(SSL_state)

#else

STUB_EMPTY(TLS_method)
STUB_EMPTY(SSL_get_version)
STUB_EMPTY(SSL_get_ex_data_X509_STORE_CTX_idx)
STUB_EMPTY(SSL_get_state)

unsigned long SSL_CTX_set_options(void* ctx, unsigned long options)
{
  (void)ctx;
  /* From 1.1 on these are exported functions, so calls arrive here by name instead of through
     SSL_CTX_ctrl; only the name is recorded, and the options are returned unchanged. */
  record("SSL_CTX_set_options");
  return options;
}

unsigned long SSL_CTX_clear_options(void* ctx, unsigned long options)
{
  (void)ctx;
  record("SSL_CTX_clear_options");
  return options;
}

#endif
#endif /* STUB_SSL */

#ifdef STUB_CRYPTO

/* Names exported by the crypto library of both generations; as with the SSL list, a build can
   leave any of them out by renaming it with a -D option. */
#define STUB_CRYPTO_COMMON(X)                                                                 \
  X(d2i_X509_NAME) X(i2d_X509_NAME) X(X509_NAME_oneline) X(X509_NAME_cmp) X(X509_NAME_hash)   \
  X(X509_get_issuer_name) X(X509_get_subject_name) X(X509_digest) X(X509_STORE_add_cert)      \
  X(X509_STORE_add_crl) X(X509_STORE_CTX_get_error) X(X509_STORE_CTX_get_error_depth)         \
  X(X509_STORE_CTX_get_current_cert) X(X509_STORE_add_lookup) X(X509_STORE_load_locations)    \
  X(X509V3_set_ctx) X(X509_get_default_cert_file) X(X509_get_default_cert_file_env)           \
  X(X509_free) X(X509_NAME_new) X(X509_NAME_free) X(X509_NAME_add_entry_by_txt)               \
  X(X509_INFO_free) X(X509_get_serialNumber) X(i2d_DSAPrivateKey) X(d2i_DSAPrivateKey)        \
  X(d2i_PrivateKey) X(d2i_PrivateKey_bio) X(d2i_X509_bio) X(d2i_PKCS12_bio) X(PKCS12_parse)   \
  X(d2i_X509) X(d2i_DHparams) X(i2d_NETSCAPE_CERT_SEQUENCE) X(PEM_X509_INFO_read_bio)         \
  X(PEM_read_bio_X509_AUX) X(PKCS12_create) X(i2d_PKCS12_bio) X(PKCS12_free) X(RAND_bytes)    \
  X(RAND_pseudo_bytes) X(RAND_seed) X(RAND_add) X(RAND_status) X(DES_set_odd_parity)          \
  X(DES_set_key) X(DES_ecb_encrypt) X(ERR_peek_last_error) X(ERR_clear_error)                 \
  X(ERR_remove_thread_state) X(ERR_remove_state) X(ERR_put_error) X(ERR_get_error)            \
  X(ERR_error_string_n) X(BIO_new) X(BIO_free) X(BIO_new_mem_buf) X(BIO_s_mem) X(BIO_ctrl)    \
  X(BIO_new_file) X(EVP_sha1) X(EVP_md5) X(EVP_des_cfb64) X(EVP_DigestInit)                   \
  X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex) X(EVP_EncryptUpdate)         \
  X(EVP_DecryptUpdate) X(EVP_PKEY_type) X(EVP_PKEY_new) X(EVP_PKEY_free) X(EVP_PKEY_assign)   \
  X(EVP_get_cipherbyname) X(EVP_get_digestbyname) X(EVP_MD_type) X(EVP_MD_size)               \
  X(EVP_MD_block_size) X(EVP_MD_CTX_md) X(EVP_CIPHER_CTX_cipher)                              \
  X(EVP_CIPHER_CTX_get_app_data) X(EVP_CIPHER_CTX_set_app_data) X(DH_free) X(HMAC_Init_ex)    \
  X(HMAC_Update) X(HMAC_Final) X(OBJ_obj2nid) X(OBJ_nid2obj) X(OBJ_nid2ln) X(OBJ_nid2sn)      \
  X(ASN1_INTEGER_set) X(ASN1_INTEGER_get) X(ASN1_INTEGER_to_BN) X(ASN1_STRING_type_new)       \
  X(ASN1_STRING_free) X(ASN1_dup) X(CRYPTO_set_mem_functions) X(CRYPTO_malloc) X(CRYPTO_free) \
  X(EVP_CIPHER_flags) X(EVP_CIPHER_type) X(CRYPTO_mem_ctrl)

STUB_CRYPTO_COMMON(STUB_EMPTY)

#if STUB_API == 10

#define STUB_CRYPTO_1_0(X)                                                                    \
  X(SSLeay_version) X(CRYPTO_lock) X(ERR_free_strings) X(EVP_MD_CTX_init)                     \
  X(EVP_MD_CTX_cleanup) X(EVP_CIPHER_CTX_flags) X(HMAC_CTX_init) X(HMAC_CTX_cleanup)          \
  X(CRYPTO_mem_leaks) X(CRYPTO_set_mem_debug_functions) X(OpenSSL_add_all_algorithms)         \
  X(EVP_cleanup) X(sk_num) X(sk_new) X(sk_new_null) X(sk_free) X(sk_push) X(sk_dup)          \
  X(sk_find) X(sk_value) X(sk_pop_free)

STUB_CRYPTO_1_0(STUB_EMPTY)

typedef void (*locking_callback)(int mode, int n, const char* file, int line);
/* Null until CRYPTO_set_locking_callback installs a callback; stub_lock calls it without a check,
   so a test must call stub_lock only while a callback is installed. */
static locking_callback lockingCallback;
/* The count CRYPTO_num_locks reports: 4 unless a test sets another with stub_set_num_locks. */
static int numLocks = 4;

void stub_set_num_locks(int count)
{
  numLocks = count;
}

/* What OpenSSL does around its shared data: enters or leaves lock n through the callback. */
void stub_lock(int mode, int n)
{
  /* Passes this file's name and line as the location, as the callback's signature asks for. */
  lockingCallback(mode, n, __FILE__, __LINE__);
}

void OpenSSL_add_all_ciphers(void)
{
  record("OpenSSL_add_all_ciphers");
}

void OpenSSL_add_all_digests(void)
{
  record("OpenSSL_add_all_digests");
}

int CRYPTO_num_locks(void)
{
  record("CRYPTO_num_locks");
  /* Records the call and returns the count a test has set, so the loader can be driven with any
     number of locks. */
  return numLocks;
}

void CRYPTO_set_locking_callback(locking_callback callback)
{
  /* Installing and removing record different entries, so a test can check that shut-down passed
     NULL after start-up installed a callback. */
  record(callback != NULL ? "CRYPTO_set_locking_callback" : "CRYPTO_set_locking_callback NULL");
  lockingCallback = callback;
}

unsigned long SSLeay(void)
{
  /* Returns a fixed number and, unlike OpenSSL_version_num in the 1.1 build, records nothing. */
  return 0x1000214FUL;
}

#else

/* 1.1 exports its stack functions with the OPENSSL_ prefix, so a 1.1 build has none of 1.0's bare
   sk_ names. */
#define STUB_CRYPTO_1_1(X)                                                                    \
  X(OpenSSL_version) X(OPENSSL_add_all_algorithms_noconf) X(OPENSSL_sk_num) X(OPENSSL_sk_new)  \
  X(OPENSSL_sk_new_null) X(OPENSSL_sk_free) X(OPENSSL_sk_push) X(OPENSSL_sk_dup)              \
  X(OPENSSL_sk_find) X(OPENSSL_sk_value) X(OPENSSL_sk_pop_free) X(EVP_MD_CTX_new)             \
  X(EVP_MD_CTX_free)

STUB_CRYPTO_1_1(STUB_EMPTY)

unsigned long OpenSSL_version_num(void)
{
  /* Recorded, and returns a fixed number that the loader test expects back as the 1.1 library's
     version number. */
  record("OpenSSL_version_num");
  return 0x1010107FUL;
}

#endif
#endif /* STUB_CRYPTO */
