// Puts the administrator's attention page into the frame.
import { registerPage } from '../../app';
import { AttentionPage } from './AttentionPage';

registerPage('attention', AttentionPage);
