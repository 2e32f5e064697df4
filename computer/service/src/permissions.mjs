// What a run's chat mode answers by itself when the agent asks permission, where the agent had no
// mode of that meaning. Null: ask the person (or, for a remote run that nobody can be asked, refuse).
const ALLOW = new Set(["allow_once", "allow_always"]);
const REJECT = new Set(["reject_once", "reject_always"]);
const EDITS_AND_READS = new Set(["edit", "read", "search"]);

function pick(options, kinds) {
  const option = options.find((candidate) => kinds.has(candidate.kind));
  return option ? { outcome: "selected", optionId: option.optionId } : null;
}

export function automaticAnswer(chatMode, question) {
  if (chatMode === "full") return pick(question.options, ALLOW);
  if (chatMode === "edit" && EDITS_AND_READS.has(question.toolCall?.kind)) return pick(question.options, ALLOW);
  return null;
}

export function refusal(question) {
  return pick(question.options, REJECT) ?? { outcome: "cancelled" };
}
