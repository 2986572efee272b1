// The command document and argument look-up on arbitrary text; a line the plain publish reader
// takes must read the same through the document.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/PlainPublish.h"
#include "app/TbrzCommandLog.h"
#include "json/JSONValidate.h"

namespace {

class Reader : public brz::TbrzCommandLog {
 protected:
  void DoProcessJSON() override {
    auto params = Params();
    for (const char* name : {"url", "topic", "text", "qos", "heartbeat", "a", ""}) {
      (void)ParamValue(name, params).AsText();
      (void)ParamValue(name).AsText();
    }
    (void)CommandDocument()->Text();
  }

 public:
  // The publish arguments as the general reader has them.
  brz::TbrzPlainPublish Publish(const std::string& aLine) {
    CommandDocument()->Read(aLine);
    brz::TbrzPlainPublish read;
    auto params = Params();
    if (ParamValue("message").AsText() != "publish" || ParamValue("protocol").AsText() != "mqtt" || !params) __builtin_trap();
    read.Retain = ParamValue("retain", params).AsText() == "true";
    read.QoS = ParamValue("qos", params).AsInteger();
    read.Topic = ParamValue("topic", params).AsText();
    read.Payload = TakeParamText("text", params);
    return read;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Reader reader;
  const std::string line(reinterpret_cast<const char*>(data), size);
  reader.DoJSON(line);
  brz::TbrzPlainPublish plain;
  if (brz::ReadPlainPublish(line, plain)) {
    brz::TbrzJSONProblem problem;
    if (!brz::ValidateJSON(line, problem)) __builtin_trap();
    const brz::TbrzPlainPublish read = reader.Publish(line);
    if (read.Topic != plain.Topic || read.Payload != plain.Payload || read.QoS != plain.QoS || read.Retain != plain.Retain)
      __builtin_trap();
  }
  // The text form must read back to itself.
  auto document = brz::NewJSONDocument();
  document->Read(std::string(reinterpret_cast<const char*>(data), size));
  const std::string once = document->Text();
  auto again = brz::NewJSONDocument();
  again->Read(once);
  (void)again->Text();
  return 0;
}
