// Entry of the toast window beside the bubble.
import './toast.css'
import { startToast } from './toast.js'

startToast(document)
