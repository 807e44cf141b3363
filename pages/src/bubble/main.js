// Entry of the floating bubble's window.
import './bubble.css'
import { startBubble } from './bubble.js'

startBubble(document)
