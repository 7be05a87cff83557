#pragma once

#include <string>

// Sealed model files: "#" header lines, then a Base64 body holding the
// zlib-compressed JSON document in an RSA envelope (AES-128-CBC session key
// sealed with an RSA public key).
//
// The key pair is a setting, not part of the program: the paths of the RSA
// private key that opens model files and of the matching public key or X.509
// certificate that seals them (PEM or DER). By default they come from the
// environment variables PELORATH_MODEL_KEY and PELORATH_MODEL_CERT.
struct ModelKeys {
    std::string private_key; // opens (loadModelFile)
    std::string public_key;  // seals (saveModelFile): public key or certificate

    static constexpr const char* kPrivateKeyEnv = "PELORATH_MODEL_KEY";
    static constexpr const char* kPublicKeyEnv = "PELORATH_MODEL_CERT";

    // The paths named by the environment variables (empty when unset).
    static ModelKeys fromEnvironment();
};

// The header writers put on top: "##Created on <local date> by Pelorath Inc\n".
std::string modelFileHeader();

// Reads a model file into its header lines (appended, newlines included) and
// its JSON text. False, after one message on standard error, when the file
// cannot be read or opened with the key; json then holds no JSON.
bool loadModelFile(const std::string& path, std::string* header, std::string* json);
bool loadModelFile(const std::string& path, std::string* header, std::string* json,
                   const ModelKeys& keys);

// Writes a model file; a header without its final newline gets one. False,
// after one message on standard error, when any step fails; a file that
// could not be written completely is removed.
bool saveModelFile(const std::string& path, const std::string& header, const std::string& json);
bool saveModelFile(const std::string& path, const std::string& header, const std::string& json,
                   const ModelKeys& keys);
