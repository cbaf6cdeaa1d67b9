import { mountPage } from '../../lib/mount';
import { PopupRoot } from './PopupRoot';

mountPage(<PopupRoot />);
