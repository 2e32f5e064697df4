// The agent's own mode that means what the chat asked for, by its id or name.
const MEANINGS = {
  plan: /plan/i,
  edit: /accept.?edits|auto.?edit/i,
  full: /bypass|full.?access|yolo|dont.?ask/i,
  ask: /^default$|ask/i,
};

export function modeFor(chatMode, modes) {
  const meaning = MEANINGS[chatMode];
  if (!meaning || !modes?.availableModes) return null;
  const mode = modes.availableModes.find((candidate) => meaning.test(candidate.id) || meaning.test(candidate.name ?? ""));
  return mode?.id ?? null;
}
