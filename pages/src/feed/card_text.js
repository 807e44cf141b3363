// Plain text of a body is needed for the excerpt and the reading time of every card shown;
// a message object is replaced whenever the message changes, so it can key the result.
import { plainExcerpt, readingMinutes } from '../format.js'
import { recentMemo } from './windowing.js'

const EXCERPT_LENGTH = 140
// Well over the cards the window holds.
const CARD_TEXTS_KEPT = 200

export const cardText = recentMemo(CARD_TEXTS_KEPT, (message) => ({
  excerpt: plainExcerpt(message.body, EXCERPT_LENGTH),
  minutes: readingMinutes(message.body),
}))
