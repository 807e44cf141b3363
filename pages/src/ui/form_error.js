// A form's error line as assistive technology needs it (FormErrorLine.vue draws it): the text
// shown, which the fields it is about are marked invalid and described by, and an alert made anew
// for every error said, since this engine tells a screen reader of an alert element added, not of
// text changed in one already there, nor of the same text said again.
//
// The line `name` of a reactive `state` is three members: `name` (the text, empty when there is
// none), `nameFields` (the keys of the fields it is about) and `nameSeq` (the key of the alert's
// element, new with every error said).

import { sayNatively } from './announce.js'

/** Says `text` on the error line `name` of `state`, about the fields `fields`. */
export function setFormError(state, name, text, fields = []) {
  state[name] = text
  state[`${name}Fields`] = text ? fields : []
  state[`${name}Seq`] += 1
  if (text) sayNatively(text)
}

/** Clears the error line `name` of `state`. */
export function clearFormError(state, name) {
  state[name] = ''
  state[`${name}Fields`] = []
}

/**
 * The attributes of field `key`'s input: invalid, and described by the line (the element of id
 * `lineId`), while the error on line `name` is about it.
 */
export function fieldErrorAttrs(state, name, key, lineId) {
  if (!state[name] || !state[`${name}Fields`].includes(key)) return {}
  return { 'aria-invalid': 'true', 'aria-describedby': lineId }
}

/**
 * The keys of the fields a service's refusal `text` is about, from `table` (text: keys); none for
 * a text it does not hold. The service names no field, only its texts do.
 */
export function fieldsOfServiceError(table, text) {
  return table[text] ?? []
}
