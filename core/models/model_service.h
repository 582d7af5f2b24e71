// The one door to the five local models: the catalogue with each model's
// state, reason, progress and the actions allowed now (modelList), the
// user's actions on one model (modelAction) and the model settings
// (modelConfigure). Long actions become a request row and run in a
// `tovi-core --worker modelServiceWork` process (models.h).
//
// The toolbox and speech search sit beside this module, not below it: their
// status and their model operations reach it through ModelNeighbours, which
// start-up installs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/model_removal.h"
#include "core/runtime/app_state.h"
#include "core/runtime/method_table.h"

namespace tovi {

// What the model service needs of its neighbours. An empty member answers
// as a neighbour without that interface: an empty tool status, and no
// answer for a method or a model operation.
struct ModelNeighbours {
  // The toolbox's status of one tool: available, reason and its setup record.
  std::function<Json(AppState&, const std::string& tool_id)> tool_status;
  // Runs a speech… or toolbox… method; no answer when nobody serves it.
  std::function<std::optional<Result<Json>>(AppState&, const std::string& method, const JsonArgs& args)> call_method;
  std::function<Result<Json>(AppState&, const std::string& model_id)> rollback_vision_model;
  std::function<Result<Json>(AppState&, const std::string& model_id)> remove_vision_model;
  std::function<Result<Json>(AppState&)> rollback_speech_model;
};

// Start-up installs the real neighbours once, before any request runs.
void install_model_neighbours(ModelNeighbours neighbours);
// Exposed for tests only: puts other neighbours in place of the installed
// ones; nullptr restores them. The value must outlive its use.
void set_model_neighbours_for_testing(const ModelNeighbours* neighbours);

// The rows modelList (read-only), modelAction and modelConfigure.
MethodRows model_service_methods();

// The catalogue's ids in the order modelList shows them.
inline constexpr std::string_view kCatalogueModels[] = {"chinese-clip", "qwen-asr", "cutout", "erase", "upscale"};
// The models with files in the store, a request row and a task lock.
bool is_store_model(std::string_view model_id);

// The model's request row as the catalogue reads it.
struct ModelRequestView {
  std::string action;
  std::string state;
  int64_t done = 0;
  int64_t total = 0;
};

// Everything one entry is derived from; only the parts of the entry's own
// model are read.
struct ModelStatusInputs {
  ActiveModelVersion store;                 // store models
  Json tool;                                // upscale, cutout, erase: the toolbox's status
  Json speech;                              // qwen-asr: speechStatus
  bool clip_runtime = false;                // chinese-clip: the helper answers its probe
  Json visual;                              // chinese-clip, with clip_runtime: visual_ai_status
  std::optional<ModelRequestView> request;  // the model's request row
};

// The fixed catalogue data of one id (with the pinned revision and total
// of the models the service downloads); "未知模型" outside the five.
Result<Json> catalogue_base(std::string_view model_id);
// The entry: the base with the model's own rule, the store rule and the
// request rule applied.
Json catalogue_entry(Json base, const ModelStatusInputs& inputs);

// One model's entry computed now. An entry that cannot be computed (a store
// or neighbour error) is returned `corrupted`, the error as its reason and
// `install` and `remove` as its actions, so the page can still repair it;
// only an id outside the catalogue is an error.
Result<Json> model_status_list(AppState& state, std::string_view model_id);

// A method of another module: ai… to visual search, speech… and the rest
// through the neighbours. A method nobody serves: "模型适配器接口缺失".
Result<Json> call_module_method(AppState& state, const std::string& method, const JsonArgs& args);
// The neighbours' direct model operations, with the same answer when
// missing.
const ModelNeighbours& model_neighbours();

}  // namespace tovi
