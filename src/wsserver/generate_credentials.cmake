# Generates the agent's embedded TLS credentials at build time: an RSA 2048 key and a
# self-signed X.509 v3 certificate for localhost and 127.0.0.1, valid for two years, written as
# one-line base64 DER constants into a header of the build tree. The private key never enters
# the source tree; each build tree gets its own.
#
#   cmake -DOPENSSL=<openssl program> -DOUT=<header path> -DWORK=<scratch dir> -P this file
if(NOT OPENSSL OR NOT OUT OR NOT WORK)
  message(FATAL_ERROR "generate_credentials.cmake needs OPENSSL, OUT and WORK")
endif()

file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/req.cnf" "[req]
distinguished_name = dn
x509_extensions = v3
prompt = no
[dn]
CN = localhost
[v3]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier = hash
")

function(run_openssl)
  execute_process(COMMAND "${OPENSSL}" ${ARGN}
                  WORKING_DIRECTORY "${WORK}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
  endif()
endfunction()

run_openssl(req -x509 -config req.cnf -newkey rsa:2048 -nodes -sha256 -days 730
            -keyout key.pem -out cert.pem)
run_openssl(x509 -in cert.pem -outform DER -out cert.der)
run_openssl(pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der)
run_openssl(base64 -A -in cert.der -out cert.b64)
run_openssl(base64 -A -in key.der -out key.b64)

file(READ "${WORK}/cert.b64" cert_b64)
file(READ "${WORK}/key.b64" key_b64)
string(STRIP "${cert_b64}" cert_b64)
string(STRIP "${key_b64}" key_b64)
# The key lives on only inside the generated header.
file(REMOVE "${WORK}/key.pem" "${WORK}/key.der" "${WORK}/key.b64" "${WORK}/cert.pem"
     "${WORK}/cert.der" "${WORK}/cert.b64")

file(WRITE "${OUT}.tmp" "// Generated at build time by src/wsserver/generate_credentials.cmake. Do not edit.
#pragma once

namespace zorvi::wsserver::generated {

// Self-signed X.509 v3 certificate (DER, base64) for localhost and 127.0.0.1.
inline constexpr char kCertificateBase64[] =
    \"${cert_b64}\";

// The matching RSA 2048 private key (PKCS#8 DER, base64).
inline constexpr char kPrivateKeyBase64[] =
    \"${key_b64}\";

}  // namespace zorvi::wsserver::generated
")
file(RENAME "${OUT}.tmp" "${OUT}")
