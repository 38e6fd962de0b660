import { useState } from "react";

import { taggedJsonText } from "../values/taggedJson";
import type { ValueMap } from "../values/types";
import { setField } from "./fieldRules";

export interface DetailsDialogProps {
  fields: ValueMap;
  onSave(fields: ValueMap): void;
  onCancel(): void;
}

// The operation's description and tags, edited apart from its form; Cancel
// drops every change. A tags value that is not a list is shown, never
// rewritten.
export function DetailsDialog({ fields, onSave, onCancel }: DetailsDialogProps) {
  const description = fields.description;
  const tagsValue = fields.tags;
  const [text, setText] = useState(description?.type === "string" ? description.value : "");
  const tagsEditable = tagsValue === undefined || tagsValue.type === "list";
  const [tags, setTags] = useState<string[]>(() =>
    tagsValue?.type === "list" ? tagsValue.value.map((t) => (t.type === "string" ? t.value : taggedJsonText(t))) : [],
  );
  const blank = tags.some((t) => t.trim() === "");
  const save = () => {
    let next = setField(fields, "description", text === "" ? undefined : { type: "string", value: text });
    if (tagsEditable) {
      next = setField(next, "tags", tags.length === 0 ? undefined : { type: "list", value: tags.map((t) => ({ type: "string", value: t })) });
    }
    onSave(next);
  };
  return (
    <div role="dialog" aria-label="Description and tags" className="wexl-details-dialog">
      <h3>Description and tags</h3>
      <p>Add notes and tags for this operation.</p>
      <label>
        Description
        <textarea aria-label="Description" value={text} onChange={(e) => setText(e.target.value)} />
      </label>
      <fieldset>
        <legend>Tags</legend>
        {tagsEditable ? (
          <>
            {tags.map((tag, index) => (
              <div key={index}>
                <input aria-label={`Tag ${index + 1}`} value={tag} onChange={(e) => setTags(tags.map((t, i) => (i === index ? e.target.value : t)))} />
                <button type="button" aria-label={`Remove tag ${index + 1}`} onClick={() => setTags(tags.filter((_, i) => i !== index))}>
                  ×
                </button>
              </div>
            ))}
            <button type="button" onClick={() => setTags([...tags, ""])}>
              Add tag
            </button>
            {blank ? <p role="alert">Tags cannot be blank.</p> : null}
          </>
        ) : (
          <textarea aria-label="Tags" readOnly value={taggedJsonText(tagsValue!, 2)} />
        )}
      </fieldset>
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
      <button type="button" disabled={blank} onClick={save}>
        Save details
      </button>
    </div>
  );
}
