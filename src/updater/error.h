#pragma once

// An updater failure with the chain of causes below it, nearest first: each has the text shown
// to people and a debug text naming its kind and fields.

#include <memory>
#include <string>

namespace tavrin::updater {

struct Error {
  std::string display;
  std::string debug;
  std::shared_ptr<const Error> source;

  static Error of(std::string display, std::string debug, std::shared_ptr<const Error> source = nullptr) {
    return Error{std::move(display), std::move(debug), std::move(source)};
  }
  Error caused_by(Error cause) && {
    source = std::make_shared<const Error>(std::move(cause));
    return std::move(*this);
  }
};

}  // namespace tavrin::updater
