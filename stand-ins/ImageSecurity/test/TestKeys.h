// Keys of the image-security tests, made once per test binary at run time.
#pragma once

#include "ImageSigner.h"

namespace standin::test {

struct TestKeys {
  signing::SigningKey trusted = signing::SigningKey::Generate("Board test: secure flash");
  signing::SigningKey other = signing::SigningKey::Generate("Board test: someone else");
  signing::SigningKey root = signing::SigningKey::Generate("Board test: root");
  signing::SigningKey leaf = signing::SigningKey::Generate("Board test: tool signer", &root);

  static const TestKeys& Get() {
    static const TestKeys keys;
    return keys;
  }
};

}  // namespace standin::test
